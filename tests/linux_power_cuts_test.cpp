// Power cuts in a real Linux kernel: the statically linked tool run in a
// guest under QEMU (tests/hosts/linux-guest) on a realistic 65,535-entry phonebook,
// on a test disk of each file system a phonebook lives on, and QEMU killed
// at chosen moments, so that the disk image keeps just what the guest kernel
// had sent to its disk. Afterwards the checker a user would run, a mount,
// and each file's bytes against the old phonebook and its conversion by the
// host's own build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux_guest.h"
#include "scratch.h"

namespace {

// The file systems whose finish needs the most proof: more cuts there.
const std::set<std::string> weighted = {"vfat", "exfat", "ntfs3"};

// How many cuts of each kind, from BOOKLIFT_LINUX_CUTS="RUN,FINISH,AFTER"
// and BOOKLIFT_LINUX_HOLD: RUN spread over the run, FINISH at each call of
// the finish held entering and leaving (with that many different waits, at
// most 6), AFTER between 1 ms and 40 s after status 0. FINISH and AFTER count
// double on the weighted file systems. The calls held are those that change
// or flush what is on the disk (renames, unlinks, flushes), or with
// BOOKLIFT_LINUX_HOLD=every each traced call of the finish (its opens and
// closes too).
struct Counts {
    int run = 2, finish = 1, after = 2;
    bool every = false;
};

Counts counts() {
    Counts c;
    const char* text = std::getenv("BOOKLIFT_LINUX_CUTS");
    if (text && *text) std::sscanf(text, "%d,%d,%d", &c.run, &c.finish, &c.after);
    const char* hold = std::getenv("BOOKLIFT_LINUX_HOLD");
    c.every = hold && std::string(hold) == "every";
    return c;
}

// The calls that change or flush what is on the disk.
const std::set<std::string> disk_calls = {"fsync",    "fdatasync", "syncfs", "sync",    "rename",
                                          "renameat", "renameat2", "unlink", "unlinkat"};

// One cut: where it falls, and what the guest and the check said.
struct Cut {
    std::string fs, moment, what; // what: the moment in words
    std::string image;
    std::string said;  // linux-guest cut's output
    std::string found; // linux-guest check's lines for this disk, its number removed
};

// Whether the tool had ended with status 0 when the power went.
bool after_status_0(const Cut& cut) {
    for (const std::string& l : lines_of(cut.said)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() == 3 && w[0] == "status" && w[1] == "0") return true;
    }
    return false;
}

TEST(Robustness, LinuxPowerCuts) {
    const GuestSetup g = guest_setup({"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3", "ntfs-3g"});
    if (!g.skip.empty()) GTEST_SKIP() << g.skip;
    const Counts wanted = counts();
    const std::vector<std::string>& filesystems = g.filesystems;
    const std::string &guest = g.guest, &tool = g.tool;
    const unsigned jobs = g.jobs;

    // The phonebook, and its conversion by the host's own build.
    Scratch s;
    const Phonebook book = realistic_phonebook(s, 65535);
    ASSERT_FALSE(HasFailure());
    const std::string &old_path = book.path, &old_sum = book.old_sum, &new_sum = book.new_sum;

    // Per file system: a test disk holding the phonebook, a guest booted for
    // it, and a first run, cut 1 ms after its status, whose trace names the
    // calls of the finish.
    std::map<std::string, std::vector<Hold>> holds;
    std::map<std::string, int> run_ms;
    std::vector<Cut> cuts;
    std::mutex lock;
    std::vector<std::function<void()>> setups;
    for (const std::string& fs : filesystems)
        setups.push_back([&, fs] {
            const std::string dir = s.root + "/" + fs, base = dir + "/base.img", image = dir + "/first.img";
            mkdir(dir.c_str(), 0755);
            std::string made = output_of(
                in_quotes(guest) + " disk " + fs + " " + in_quotes(base) + " " + in_quotes(old_path) + " 2>&1 && " +
                in_quotes(guest) + " boot " + fs + " " + in_quotes(base) + " " + in_quotes(tool) + " " +
                in_quotes(dir) + " 2>&1 && cp --sparse=always " + in_quotes(base) + " " + in_quotes(image) + " && " +
                in_quotes(guest) + " cut " + in_quotes(dir) + " " + in_quotes(image) + " after:1 2>&1");
            std::lock_guard<std::mutex> hold(lock);
            holds[fs] = finish_calls(made);
            for (const std::string& l : lines_of(made)) {
                std::vector<std::string> w = words_of(l);
                if (w.size() == 3 && w[0] == "status") run_ms[fs] = std::atoi(w[2].c_str());
            }
            EXPECT_FALSE(holds[fs].empty()) << fs << ": the first run showed no finish:\n" << made;
            cuts.push_back({fs, "after:1", "1 ms after status 0", image, made, ""});
        });
    run_all(setups, jobs);
    ASSERT_FALSE(HasFailure());

    // The moments of every cut.
    for (const std::string& fs : filesystems) {
        int scale = weighted.count(fs) ? 2 : 1;
        for (int i = 0; i < wanted.run; ++i) {
            int ms = static_cast<int>(run_ms[fs] * (i + 0.5) / wanted.run);
            cuts.push_back({fs, "run:" + std::to_string(ms), std::to_string(ms) + " ms into the run", "", "", ""});
        }
        static const int waits[] = {0, 1000, 50, 5000, 300, 20};
        int waits_each = std::min<int>(wanted.finish * scale, 6);
        for (const Hold& h : holds[fs])
            for (const char* way : {"enter", "exit"})
                if (wanted.every || disk_calls.count(h.call))
                    for (int w = 0; w < waits_each; ++w) {
                        int line = std::string(way) == "enter" ? h.line - 1 : h.line;
                        cuts.push_back({fs,
                                        std::string(way) + ":" + h.call + ":" + std::to_string(h.nth) + ":" +
                                            std::to_string(line) + ":" + std::to_string(waits[w]),
                                        h.call + " #" + std::to_string(h.nth) + " held " +
                                            (std::string(way) == "enter" ? "entering" : "leaving") + ", cut " +
                                            std::to_string(waits[w]) + " ms later",
                                        "", "", ""});
                    }
        // From 1 ms to 40 s after status 0, evenly on a log scale.
        int afters = wanted.after * scale;
        for (int i = 0; i < afters; ++i) {
            int ms = afters == 1
                         ? 40000
                         : static_cast<int>(std::lround(std::pow(40000.0, static_cast<double>(i + 1) / afters)));
            cuts.push_back({fs, "after:" + std::to_string(ms), std::to_string(ms) + " ms after status 0", "", "", ""});
        }
    }

    // Cuts in batches of one file system, each checked in one guest with all
    // its disks, resumed from a boot saved once (the boot is most of a small
    // check's time). A cut long after status 0 mostly waits, its guest idle:
    // those run beside the others, on no core of their own.
    auto idle = [&](const Cut& c) {
        return c.image.empty() && c.moment.rfind("after:", 0) == 0 && std::atoi(c.moment.c_str() + 6) >= 1000;
    };
    std::vector<std::vector<std::size_t>> batches[2];
    std::map<std::pair<std::string, bool>, std::vector<std::size_t>> open;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        bool waits = idle(cuts[i]);
        std::vector<std::size_t>& batch = open[{cuts[i].fs, waits}];
        batch.push_back(i);
        if (batch.size() == 12) batches[waits].push_back(batch), batch.clear();
    }
    for (auto& [key, batch] : open)
        if (!batch.empty()) batches[key.second].push_back(batch);
    std::vector<std::function<void()>> work[2];
    for (int waits = 0; waits < 2; ++waits)
        for (const std::vector<std::size_t>& batch : batches[waits])
            work[waits].push_back([&, batch, waits] {
                std::vector<std::pair<std::string, std::string>> disks;
                std::vector<std::function<void()>> each;
                for (std::size_t i : batch) {
                    Cut& c = cuts[i];
                    const std::string dir = s.root + "/" + c.fs;
                    if (c.image.empty()) {
                        c.image = dir + "/cut" + std::to_string(i) + ".img";
                        each.push_back([&, i, dir] {
                            cuts[i].said = output_of("cp --sparse=always " + in_quotes(dir + "/base.img") + " " +
                                                     in_quotes(cuts[i].image) + " && " + in_quotes(guest) + " cut " +
                                                     in_quotes(dir) + " " + in_quotes(cuts[i].image) + " " +
                                                     cuts[i].moment + " 2>&1");
                        });
                    }
                    disks.emplace_back(c.fs, c.image);
                }
                run_all(each, waits ? static_cast<unsigned>(each.size()) : 1u);
                std::vector<std::string> found = check_disks(guest, disks, "", s.root + "/saved-check");
                for (std::size_t k = 0; k < batch.size(); ++k) {
                    cuts[batch[k]].found = found[k];
                    unlink(cuts[batch[k]].image.c_str());
                }
            });
    // The others wait part of their time too, on a held call and on the
    // disk: half again as many as the cores (306 s instead of 329 s for
    // CI's sweep on 2 cores).
    std::thread waiting([&] { run_all(work[1], static_cast<unsigned>(work[1].size())); });
    run_all(work[0], jobs + (jobs + 1) / 2);
    waiting.join();

    // The states each file system showed, and the promise kept or not.
    int total = 0, lost = 0, damaged = 0, not_durable = 0;
    for (const std::string& fs : filesystems) {
        std::map<std::string, int> states;
        int n = 0, l = 0, d = 0, u = 0, after = 0;
        for (const Cut& c : cuts) {
            if (c.fs != fs) continue;
            const bool late = after_status_0(c);
            Verdict v = judge(c.fs, c.found, late, old_sum, new_sum);
            ++n;
            after += late;
            ++states[(late ? "after status 0: " : "before status 0: ") + v.state];
            l += v.lost, d += v.damaged, u += v.not_durable;
            if (v.lost || v.damaged || v.not_durable) {
                const char* verdict = v.lost ? ": lost" : v.damaged ? ": damaged" : ": not durable";
                ADD_FAILURE() << fs << ": a cut " << c.what << " (" << c.moment << ") left " << v.state << verdict
                              << checker_said(c.found);
            }
            if (c.found.find("disk ") == std::string::npos)
                ADD_FAILURE() << fs << ": a cut " << c.what << " was not checked:\n" << c.said;
        }
        std::printf("%s: %d cuts (%d after status 0), lost %d, damaged %d, not durable %d\n", fs.c_str(), n, after, l,
                    d, u);
        for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
        total += n, lost += l, damaged += d, not_durable += u;
    }
    std::printf("linux power cuts %d, phonebook lost %d, damaged %d, not durable %d\n", total, lost, damaged,
                not_durable);
}

} // namespace

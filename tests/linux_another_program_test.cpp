// Another program at every step of the finish by renames in a real Linux
// kernel (tests/hosts/linux-guest), on the file systems that Linux's own
// drivers write and the tool finishes by renames: FAT32, exFAT, NTFS. Beside
// the static tool runs another program, as a run of another build in the
// folder would, which does not see this one's hold and takes its
// QUORVANE.TMP for a leftover: once QUORVANE.BAK appears, it moves a file of
// its own onto QUORVANE.TMP, at once, or while a call of the finish is held
// by strace. Whenever it comes, the phonebook must end as the old one or as
// the run's own conversion, never as the other program's file, status 0 only
// over the conversion, and no backup left; the disk is checked as a user
// would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "linux_guest.h"
#include "scratch.h"

namespace {

// One round: the file system, the moment (linux-guest cut's meddle:...),
// what the guest said, and what the check found.
struct Round {
    std::string fs, moment, what, image, said, found;
};

// The calls of the finish after which another program's file can be under
// QUORVANE.TMP when the run looks: those that change or flush the disk.
const std::set<std::string> held_calls = {"fsync",    "fdatasync", "syncfs", "rename",
                                          "renameat", "renameat2", "unlink", "unlinkat"};

TEST(Robustness, LinuxAnotherProgramInTheFinish) {
    const GuestSetup g = guest_setup({"vfat", "exfat", "ntfs3"});
    if (!g.skip.empty()) GTEST_SKIP() << g.skip;
    Scratch s;
    const Phonebook book = realistic_phonebook(s, 2000);
    ASSERT_FALSE(HasFailure());

    // Per file system: a disk holding the phonebook, a guest booted for it,
    // and a first run whose trace names the calls of the finish.
    std::vector<Round> rounds;
    std::mutex lock;
    std::vector<std::function<void()>> setups;
    for (const std::string& fs : g.filesystems)
        setups.push_back([&, fs] {
            const std::string dir = s.root + "/" + fs, base = dir + "/base.img", image = dir + "/first.img";
            mkdir(dir.c_str(), 0755);
            std::string made = output_of(
                in_quotes(g.guest) + " disk " + fs + " " + in_quotes(base) + " " + in_quotes(book.path) + " 2>&1 && " +
                in_quotes(g.guest) + " boot " + fs + " " + in_quotes(base) + " " + in_quotes(g.tool) + " " +
                in_quotes(dir) + " 2>&1 && cp --sparse=always " + in_quotes(base) + " " + in_quotes(image) + " && " +
                in_quotes(g.guest) + " cut " + in_quotes(dir) + " " + in_quotes(image) + " after:1 2>&1");
            std::vector<Hold> holds = finish_calls(made);
            std::lock_guard<std::mutex> hold(lock);
            EXPECT_FALSE(holds.empty()) << fs << ": the first run showed no finish:\n" << made;
            // At once, as soon as the phonebook has stepped aside, four times;
            // then while each call of the finish is held.
            for (int i = 0; i < 4; ++i)
                rounds.push_back({fs, "meddle:-:0:0", "at once when QUORVANE.BAK appears", "", "", ""});
            for (const Hold& h : holds)
                if (held_calls.count(h.call))
                    rounds.push_back({fs, "meddle:" + h.call + ":" + std::to_string(h.nth) + ":300",
                                      "while " + h.call + " #" + std::to_string(h.nth) + " is held", "", "", ""});
        });
    run_all(setups, g.jobs);
    ASSERT_FALSE(HasFailure());

    // Each round on a fresh copy of its disk, then the disks of a file
    // system checked together.
    std::vector<std::function<void()>> each;
    for (std::size_t i = 0; i < rounds.size(); ++i)
        each.push_back([&, i] {
            Round& r = rounds[i];
            const std::string dir = s.root + "/" + r.fs;
            r.image = dir + "/round" + std::to_string(i) + ".img";
            r.said = output_of("cp --sparse=always " + in_quotes(dir + "/base.img") + " " + in_quotes(r.image) +
                               " && " + in_quotes(g.guest) + " cut " + in_quotes(dir) + " " + in_quotes(r.image) + " " +
                               r.moment + " 2>&1");
        });
    // A round's guest waits most of its time (the hold, then a second before
    // the cut): two of them a core.
    run_all(each, 2 * g.jobs);
    std::vector<std::function<void()>> checks;
    for (const std::string& fs : g.filesystems)
        checks.push_back([&, fs] {
            std::vector<std::pair<std::string, std::string>> disks;
            std::vector<std::size_t> mine;
            for (std::size_t i = 0; i < rounds.size(); ++i)
                if (rounds[i].fs == fs) disks.push_back({fs, rounds[i].image}), mine.push_back(i);
            std::vector<std::string> found = check_disks(g.guest, disks);
            for (std::size_t k = 0; k < mine.size() && k < found.size(); ++k) rounds[mine[k]].found = found[k];
        });
    run_all(checks, g.jobs);

    int total = 0, wrong = 0, unmeddled = 0;
    std::map<std::string, int> states;
    for (const Round& r : rounds) {
        std::map<std::string, std::string> files; // name -> old, converted, other
        bool sound = false;
        for (const std::string& l : lines_of(r.found)) {
            std::vector<std::string> w = words_of(l);
            if (w.size() == 4 && w[0] == "file")
                files[w[1]] = w[3] == book.old_sum ? "old" : w[3] == book.new_sum ? "converted" : "the other program's";
            if (w.size() == 7 && w[0] == "disk") sound = w[6] == "0" && (w[4] == "0" || w[4] == "-");
        }
        std::string status = "none";
        for (const std::string& l : lines_of(r.said)) {
            std::vector<std::string> w = words_of(l);
            if (w.size() == 3 && w[0] == "status") status = w[1];
        }
        // The tool deletes no file of the other program's in a finish by
        // renames: where it put its file, it is still there.
        bool meddled = false;
        for (const auto& [name, what] : files) meddled = meddled || what == "the other program's";
        auto of = [&](const char* name) { return files.count(name) ? files[name] : std::string("none"); };
        const std::string phonebook = of("P.FON"), backup = of("QUORVANE.BAK");
        bool ok = sound && backup == "none" &&
                  ((status == "0" && phonebook == "converted") || (status != "0" && phonebook == "old"));
        ++total;
        unmeddled += !meddled;
        ++states[r.fs + ": status " + status + ", P.FON " + phonebook + ", QUORVANE.TMP " + of("QUORVANE.TMP") +
                 ", QUORVANE.BAK " + backup + (meddled ? "" : ", the other program's file not on the disk")];
        if (!ok) {
            ++wrong;
            ADD_FAILURE() << r.fs << ": another program's file " << r.what << " (" << r.moment << "): status " << status
                          << ", P.FON " << phonebook << ", QUORVANE.BAK " << backup
                          << (sound ? "" : ", the file system unsound") << checker_said(r.found);
        }
        if (r.found.find("disk ") == std::string::npos)
            ADD_FAILURE() << r.fs << ": a round was not checked:\n" << r.said;
    }
    for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
    // (The other program flushes nothing: its file may not have reached the
    // disk when the power went, a second after the run.)
    std::printf("linux another program: %d rounds (%d with its file not on the disk), phonebook lost or replaced %d\n",
                total, unmeddled, wrong);
}

} // namespace

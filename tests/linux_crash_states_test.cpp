// Crash states of a disk with a volatile write cache. The power cuts kill
// QEMU, whose disk keeps every write the guest sent: a disk without a cache.
// A real disk (and most USB sticks and SD cards) may also lose, in any
// combination, the writes it received since its last completed flush. Here
// one run of the statically linked tool in a Linux guest under QEMU, on a
// test disk of each file system, has every write and flush of that disk
// recorded by QEMU's blklogwrites (tests/hosts/linux-guest record); then
// every disk image those writes allow under four models is made from the
// disk as it was before the run, checked by the checker a user would run and
// a mount, judged as the power cuts judge theirs, and taken through the
// README's "After a power cut" to a whole phonebook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "linux_guest.h"
#include "scratch.h"

namespace {

// One entry of a dm-log-writes log (the kernel's
// Documentation/admin-guide/device-mapper/log-writes.rst) as QEMU's
// blklogwrites keeps it with 512-byte sectors: a write of `data` at
// `sector`, or a flush. QEMU logs a request once the disk's file has done
// it, so the log holds the order in which the writes reached the disk.
struct Entry {
    bool flush = false;
    std::uint64_t sector = 0;
    std::string data;
};

constexpr std::size_t sector_size = 512;

std::uint64_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The entries of the log at `path`, in their order. `error` says why the log
// cannot be read, or names an entry this replayer does not model (a discard,
// a FUA write, a dm-log-writes mark: QEMU's virtio disk, as linux-guest sets
// it up, sends it none of them).
std::vector<Entry> read_log(const std::string& path, std::string& error) {
    const std::string log = read_file(path);
    if (log.size() < sector_size || little_endian(log, 0, 8) != 0x6a736677736872 || little_endian(log, 8, 8) != 1 ||
        little_endian(log, 24, 4) != sector_size) {
        error = "no log of 512-byte sectors";
        return {};
    }
    // QEMU writes the count into the superblock only at flushes: the entries
    // run to the end of the file.
    std::vector<Entry> entries;
    for (std::size_t at = sector_size; at + sector_size <= log.size();) {
        const std::uint64_t sector = little_endian(log, at, 8), sectors = little_endian(log, at + 8, 8),
                            flags = little_endian(log, at + 16, 8);
        at += sector_size;
        if (flags == 1 && sectors == 0) {
            entries.push_back({true, 0, {}});
            continue;
        }
        if (flags != 0) {
            error = "an entry with flags " + std::to_string(flags) + ", which this replayer does not model";
            return {};
        }
        if (sectors == 0 || sectors > (log.size() - at) / sector_size) {
            error = "a write cut short";
            return {};
        }
        const std::size_t length = static_cast<std::size_t>(sectors) * sector_size;
        entries.push_back({false, sector, log.substr(at, length)});
        at += length;
    }
    if (entries.size() < little_endian(log, 16, 8)) error = "fewer entries than its superblock counts";
    return entries;
}

// One recorded run of the tool on one file system: the new file system
// (`empty`), the disk once the guest put the phonebook on it (`before`),
// after the run (`after`), the log of every write and flush since the new
// file system, and the guest's words; the index of the run's first entry,
// after the mark where it begins, and of the mark once the tool had exited.
struct Recording {
    std::string fs, empty, before, after, log, said;
    int wait = 0;
    std::uint64_t size = 0;
    std::vector<Entry> entries;
    std::size_t first = 0, exited = 0;
};

// The writes a crash may leave on the disk: every write of the run before
// entry `durable_end`, then the writes `extra` (indices above it), in the
// log's order.
struct Writes {
    std::size_t durable_end = 0;
    std::vector<std::size_t> extra;
};

// Calls `put` with every entry of `writes`, from entry `first` on, in the
// order in which they go on the disk.
template <typename Put>
void each_write(const std::vector<Entry>& entries, std::size_t first, const Writes& writes, Put put) {
    for (std::size_t i = first; i < writes.durable_end; ++i)
        if (!entries[i].flush) put(i);
    for (std::size_t i : writes.extra) put(i);
}

// Makes `path` the disk `base` (of `size` bytes) with `writes` from entry
// `first` on put on it: the base's data copied range by range, its holes
// left holes.
bool make_image(const std::string& base, std::uint64_t size, const std::vector<Entry>& entries, std::size_t first,
                const Writes& writes, const std::string& path) {
    const int in = open(base.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(size)) == 0;
    for (off_t data = 0; ok;) {
        data = lseek(in, data, SEEK_DATA);
        if (data < 0) break; // no data after it
        const off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t from = data, to = data; ok && from < hole;)
            ok = copy_file_range(in, &from, out, &to, static_cast<std::size_t>(hole - from), 0) > 0;
        data = hole;
    }
    each_write(entries, first, writes, [&](std::size_t i) {
        const Entry& e = entries[i];
        ok = ok && pwrite(out, e.data.data(), e.data.size(), static_cast<off_t>(e.sector * sector_size)) ==
                       static_cast<ssize_t>(e.data.size());
    });
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// What tells a run's images apart without making them: for every sector a
// write of the run touches, a hash of what the disk before the run held
// there and of what each write puts there. An image's key is the hash of
// what it holds in those sectors: everywhere else it holds the before disk.
struct Sectors {
    std::vector<std::uint64_t> before;               // per touched sector, in sector order
    std::vector<std::vector<std::size_t>> slot;      // per entry, each of its sectors' place in `before`
    std::vector<std::vector<std::uint64_t>> written; // per entry, each of its sectors' hash
};

// FNV-1a, 64 bits on every machine.
std::uint64_t hash_of(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

Sectors sectors_of(const Recording& run) {
    Sectors s;
    std::set<std::uint64_t> touched;
    for (std::size_t i = run.first; i < run.entries.size(); ++i)
        for (std::size_t k = 0; k < run.entries[i].data.size() / sector_size; ++k)
            touched.insert(run.entries[i].sector + k);
    std::unordered_map<std::uint64_t, std::size_t> place;
    const int in = open(run.before.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(sector_size, '\0');
    for (std::uint64_t sector : touched) {
        place[sector] = s.before.size();
        if (in < 0 || pread(in, bytes.data(), sector_size, static_cast<off_t>(sector * sector_size)) !=
                          static_cast<ssize_t>(sector_size))
            ADD_FAILURE() << run.before << ": no sector " << sector;
        s.before.push_back(hash_of(bytes));
    }
    if (in >= 0) close(in);
    for (const Entry& e : run.entries) {
        s.slot.emplace_back();
        s.written.emplace_back();
        for (std::size_t k = 0; k < e.data.size() / sector_size; ++k) {
            s.slot.back().push_back(place[e.sector + k]);
            s.written.back().push_back(hash_of(std::string_view(e.data).substr(k * sector_size, sector_size)));
        }
    }
    return s;
}

std::uint64_t key_of(const Sectors& s, const Recording& run, const Writes& writes) {
    std::vector<std::uint64_t> held = s.before;
    each_write(run.entries, run.first, writes, [&](std::size_t i) {
        for (std::size_t k = 0; k < s.slot[i].size(); ++k) held[s.slot[i][k]] = s.written[i][k];
    });
    return hash_of(std::string_view(reinterpret_cast<const char*>(held.data()), held.size() * sizeof held[0]));
}

// The four models of what a disk with a write cache keeps at a crash.
enum Model { flush_prefixes, write_prefixes, subsets, last_writes, models };
const char* const model_names[models] = {"every prefix ending at a flush", "every prefix ending at a write",
                                         "subsets since the last flush", "the epoch's last writes alone"};

// One distinct image: its writes, whether a crash after status 0 can leave
// it, the models that give it, and what the check found.
struct Image {
    const Recording* run = nullptr;
    Writes writes;
    bool after_status_0 = false;
    bool in_model[models] = {};
    std::string found;
};

// Adds to `images` every image the four models give for `run`, each once.
// A crash at entry k (every entry before it reached the disk, none after)
// keeps every write before the last flush before k and, of the writes since
// (its epoch's), in the models: all of them (a prefix ending at a flush, or
// at a write); any subset (each one where the epoch has at most
// `subsets_each` subsets, else that many drawn with `random`), at the end of
// the epoch, the latest crash that can leave it; or the epoch's last writes
// alone, from each write on. An image that a crash after the tool's exit
// can leave is after status 0.
void crash_images(const Recording& run, std::size_t subsets_each, std::mt19937_64& random, std::vector<Image>& images) {
    const Sectors sectors = sectors_of(run);
    std::unordered_map<std::uint64_t, std::size_t> seen;
    auto add = [&](Model m, std::size_t crash, Writes w) {
        auto [at, fresh] = seen.try_emplace(key_of(sectors, run, w), images.size());
        if (fresh) {
            images.emplace_back();
            images.back().run = &run;
            images.back().writes = std::move(w);
        }
        Image& image = images[at->second];
        image.after_status_0 = image.after_status_0 || crash > run.exited;
        image.in_model[m] = true;
    };
    const std::size_t n = run.entries.size();
    add(flush_prefixes, run.first, {run.first, {}});
    std::size_t epoch = run.first; // the first entry after the last flush
    for (std::size_t i = run.first; i <= n; ++i) {
        if (i < n && !run.entries[i].flush) {
            add(write_prefixes, i + 1, {i + 1, {}});
            continue;
        }
        // Entry i ends the epoch: a flush, or the end of the log.
        std::vector<std::size_t> writes;
        for (std::size_t k = epoch; k < i; ++k) writes.push_back(k);
        if (writes.size() < 32 && (std::size_t{1} << writes.size()) <= subsets_each) {
            for (std::size_t mask = 0; mask < (std::size_t{1} << writes.size()); ++mask) {
                Writes w{epoch, {}};
                for (std::size_t k = 0; k < writes.size(); ++k)
                    if (mask >> k & 1) w.extra.push_back(writes[k]);
                add(subsets, i, w);
            }
        } else {
            for (std::size_t drawn = 0; drawn < subsets_each; ++drawn) {
                Writes w{epoch, {}};
                for (std::size_t k : writes)
                    if (random() & 1) w.extra.push_back(k);
                add(subsets, i, w);
            }
        }
        for (std::size_t from = 0; from < writes.size(); ++from)
            add(last_writes, i,
                {epoch, std::vector<std::size_t>(writes.begin() + static_cast<std::ptrdiff_t>(from), writes.end())});
        if (i < n) add(flush_prefixes, i + 1, {i + 1, {}});
        epoch = i + 1;
    }
}

// How the README's recovery ended on an image: with the converted phonebook
// alone under its name, or not; whether a step failed, and whether a whole
// phonebook was left all the same; its steps and what was left, in words.
struct Ending {
    bool whole = false, step_failed = false, whole_left = false;
    std::string steps, left;
};

Ending ending_of(const std::string& found, const std::string& old_sum, const std::string& new_sum) {
    Ending e;
    int converted = 0, others = 0;
    for (const std::string& l : lines_of(found)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() == 3 && w[0] == "step") {
            e.steps += (e.steps.empty() ? "" : ", ") + w[1] + " " + w[2];
            e.step_failed = e.step_failed || w[2] != "0";
        } else if (w.size() == 4 && w[0] == "end-file") {
            const std::string what = w[3] == new_sum ? "converted" : w[3] == old_sum ? "old" : w[2] + " bytes";
            const bool book = w[1] == "P.FON" && what == "converted";
            converted += book, others += !book;
            e.whole_left = e.whole_left || ((w[1] == "P.FON" || w[1] == "QUORVANE.TMP") && what == "converted") ||
                           ((w[1] == "P.FON" || w[1] == "QUORVANE.BAK") && what == "old");
            e.left += (e.left.empty() ? "" : ", ") + w[1] + " " + what;
        } else if (w.size() == 2 && w[0] == "end-other" && w[1] != "lost+found") {
            ++others;
            e.left += (e.left.empty() ? "" : ", ") + w[1];
        }
    }
    e.whole = converted == 1 && others == 0;
    if (e.steps.empty()) e.steps = "none";
    if (e.left.empty()) e.left = "nothing";
    return e;
}

// What a sweep is run with beyond the guest: the phonebook's size
// (BOOKLIFT_LINUX_CRASH_ENTRIES), the waits in seconds before the unmount,
// one run each (BOOKLIFT_LINUX_CRASH_WAITS, comma-separated), the subsets
// an epoch (BOOKLIFT_LINUX_CRASH_SUBSETS), the seed of their draws
// (BOOKLIFT_LINUX_CRASH_SEED), and whether the README's recovery follows.
struct Settings {
    unsigned entries = 200;
    std::vector<int> waits = {0};
    std::size_t subsets_each = 16;
    std::uint64_t seed = 1;
    bool recover = true;
};

Settings settings_from_environment() {
    Settings s;
    if (const char* e = std::getenv("BOOKLIFT_LINUX_CRASH_ENTRIES"); e && *e)
        s.entries = static_cast<unsigned>(std::atoi(e));
    if (const char* w = std::getenv("BOOKLIFT_LINUX_CRASH_WAITS"); w && *w) {
        s.waits.clear();
        std::istringstream in(w);
        for (std::string wait; std::getline(in, wait, ',');) s.waits.push_back(std::atoi(wait.c_str()));
    }
    if (const char* n = std::getenv("BOOKLIFT_LINUX_CRASH_SUBSETS"); n && *n)
        s.subsets_each = static_cast<std::size_t>(std::atoi(n));
    if (const char* seed = std::getenv("BOOKLIFT_LINUX_CRASH_SEED"); seed && *seed)
        s.seed = std::strtoull(seed, nullptr, 10);
    return s;
}

// What a sweep found.
struct Sweep {
    std::vector<Recording> runs;
    std::vector<Image> images;
};

// The entry of the mark written at `sector`, which must be there once.
std::size_t mark_of(const Recording& run, std::uint64_t sector) {
    std::size_t at = 0, marks = 0;
    for (std::size_t i = 0; i < run.entries.size(); ++i)
        if (!run.entries[i].flush && run.entries[i].sector == sector) at = i, ++marks;
    EXPECT_EQ(marks, 1u) << run.fs << ": the mark at sector " << sector << " in the log";
    return at;
}

// Records `settings.waits.size()` runs of `tool` on `book` on each file
// system of `g`, proves the replayer on each, and checks every image that
// crash_images gives, in batches of one file system, each batch in one
// guest resumed from a saved boot: each image's `found` is what `linux-guest
// check` said of it.
Sweep sweep(const GuestSetup& g, const std::string& tool, const Phonebook& book, const Settings& settings,
            const Scratch& s) {
    Sweep w;
    for (const std::string& fs : g.filesystems) {
        mkdir((s.root + "/" + fs).c_str(), 0755);
        for (std::size_t r = 0; r < settings.waits.size(); ++r) {
            const std::string name = s.root + "/" + fs + "/run" + std::to_string(r);
            Recording& run = w.runs.emplace_back();
            run.fs = fs, run.empty = name + ".empty.img", run.before = name + ".before.img";
            run.after = name + ".after.img", run.log = name + ".log", run.wait = settings.waits[r];
        }
    }
    std::vector<std::function<void()>> records;
    for (Recording& each : w.runs)
        records.push_back([&, run = &each] {
            // mkfs writes zeros (XFS its log) that need no copying into each image.
            run->said = output_of(in_quotes(g.guest) + " record " + run->fs + " " + in_quotes(run->empty) + " " +
                                  in_quotes(run->after) + " " + in_quotes(book.path) + " " + in_quotes(tool) + " " +
                                  in_quotes(run->log) + " " + std::to_string(run->wait) + " 2>&1 && fallocate -d " +
                                  in_quotes(run->empty));
        });
    run_all(records, g.jobs);

    // Each log read and its marks found; the replayer proven on it (the whole
    // log put on the new file system gives the disk after the run), and the
    // disk before the run made by it.
    std::mt19937_64 random(settings.seed);
    for (Recording& run : w.runs) {
        std::uint64_t begun = 0, exited = 0;
        bool status_0 = false;
        for (const std::string& l : lines_of(run.said)) {
            std::vector<std::string> words = words_of(l);
            if (words.size() == 3 && words[0] == "marks")
                begun = std::strtoull(words[1].c_str(), nullptr, 10),
                exited = std::strtoull(words[2].c_str(), nullptr, 10);
            if (words.size() == 4 && words[0] == "status") status_0 = words[1] == "0" && words[3] == "0";
        }
        EXPECT_TRUE(status_0) << run.fs << ": the recorded run did not end with status 0 and its mark:\n" << run.said;
        std::string error;
        run.entries = read_log(run.log, error);
        EXPECT_EQ(error, "") << run.fs << ": the log of the run:\n" << run.said;
        run.first = mark_of(run, begun) + 1, run.exited = mark_of(run, exited);
        if (::testing::Test::HasFailure()) return w;
        struct stat after;
        stat(run.after.c_str(), &after);
        run.size = static_cast<std::uint64_t>(after.st_size);
        const std::string replayed = run.after + ".replayed";
        EXPECT_TRUE(make_image(run.empty, run.size, run.entries, 0, {run.entries.size(), {}}, replayed));
        EXPECT_EQ(std::system(("cmp -s " + in_quotes(replayed) + " " + in_quotes(run.after)).c_str()), 0)
            << run.fs << ": the whole log replayed on the new file system is not the disk after the run";
        unlink(replayed.c_str());
        EXPECT_TRUE(make_image(run.empty, run.size, run.entries, 0, {run.first, {}}, run.before));
        for (std::size_t i = 0; i < run.first; ++i) std::string().swap(run.entries[i].data); // in `before` now
        crash_images(run, settings.subsets_each, random, w.images);
    }
    if (::testing::Test::HasFailure()) return w;

    std::vector<std::function<void()>> batches;
    std::map<std::string, std::vector<std::size_t>> open;
    auto close_batch = [&](std::vector<std::size_t>& batch) {
        batches.push_back([&, batch] {
            std::vector<std::pair<std::string, std::string>> disks;
            const std::string dir = s.root + "/" + w.images[batch[0]].run->fs;
            for (std::size_t i : batch) {
                const Recording& run = *w.images[i].run;
                disks.emplace_back(run.fs, dir + "/image" + std::to_string(i) + ".img");
                EXPECT_TRUE(
                    make_image(run.before, run.size, run.entries, run.first, w.images[i].writes, disks.back().second));
            }
            std::vector<std::string> found =
                check_disks(g.guest, disks, settings.recover ? tool : "", s.root + "/saved-check");
            for (std::size_t k = 0; k < batch.size(); ++k) {
                w.images[batch[k]].found = found[k];
                unlink(disks[k].second.c_str());
            }
        });
        batch.clear();
    };
    for (std::size_t i = 0; i < w.images.size(); ++i) {
        std::vector<std::size_t>& batch = open[w.images[i].run->fs];
        batch.push_back(i);
        if (batch.size() == 12) close_batch(batch);
    }
    for (auto& [fs, batch] : open)
        if (!batch.empty()) close_batch(batch);
    run_all(batches, g.jobs);
    return w;
}

// An image judged: what it was left holding, and how the recovery ended.
struct Judged {
    const Image* image;
    Verdict verdict;
    Ending ending;
    bool for_chkdsk = false, unrecovered = false;
};

// Judges every image of `w` on `book`, and prints a table per file system
// and model and, per file system, the states its images showed, with their
// counts; then the sweep's line, `crash states N, lost L, damaged D, status
// 0 broken B`.
std::vector<Judged> judge_and_print(const GuestSetup& g, const Sweep& w, const Phonebook& book,
                                    const Settings& settings) {
    std::vector<Judged> all;
    int lost = 0, damaged = 0, broken = 0, whole = 0, for_chkdsk = 0;
    std::printf("%-6s %-31s %6s %8s %5s %8s %16s%s\n", "", "model", "states", "after 0", "lost", "damaged",
                "status 0 broken", settings.recover ? "  recovered  for chkdsk" : "");
    for (const std::string& fs : g.filesystems) {
        int rows[models][7] = {};
        std::map<std::string, int> states;
        std::size_t runs = 0, entries = 0;
        for (const Recording& run : w.runs)
            if (run.fs == fs) ++runs, entries += run.entries.size() - run.first;
        for (const Image& image : w.images) {
            if (image.run->fs != fs) continue;
            Judged j{&image, judge(fs, image.found, image.after_status_0, book.old_sum, book.new_sum),
                     ending_of(image.found, book.old_sum, book.new_sum)};
            const Verdict& v = j.verdict;
            const Ending& e = j.ending;
            // On ntfs3, ntfsfix -d leaves metadata it does not repair, on
            // which a step of the recovery can fail though nothing was lost:
            // the README sends the user to chkdsk there.
            j.for_chkdsk =
                settings.recover && !e.whole && e.step_failed && e.whole_left && fs == "ntfs3" && !v.lost && !v.damaged;
            j.unrecovered = settings.recover && !e.whole && !j.for_chkdsk;
            lost += v.lost, damaged += v.damaged, broken += v.not_durable, whole += settings.recover && e.whole,
                for_chkdsk += j.for_chkdsk;
            std::string state = (image.after_status_0 ? "after status 0: " : "before status 0: ") + v.state;
            if (j.for_chkdsk) state += "; for chkdsk after " + e.steps;
            if (j.unrecovered) state += "; the recovery (" + e.steps + ") left " + e.left;
            ++states[state];
            for (int m = 0; m < models; ++m)
                if (image.in_model[m]) {
                    int* row = rows[m];
                    ++row[0], row[1] += image.after_status_0, row[2] += v.lost, row[3] += v.damaged,
                        row[4] += v.not_durable, row[5] += settings.recover && e.whole, row[6] += j.for_chkdsk;
                }
            all.push_back(j);
        }
        for (int m = 0; m < models; ++m) {
            std::printf("%-6s %-31s %6d %8d %5d %8d %16d", fs.c_str(), model_names[m], rows[m][0], rows[m][1],
                        rows[m][2], rows[m][3], rows[m][4]);
            if (settings.recover) std::printf(" %10d %11d", rows[m][5], rows[m][6]);
            std::printf("\n");
        }
        std::printf("%s: %zu runs of %u entries, %zu writes and flushes, the states:\n", fs.c_str(), runs,
                    settings.entries, entries);
        for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
    }
    std::printf("crash states %zu, lost %d, damaged %d, status 0 broken %d\n", all.size(), lost, damaged, broken);
    if (settings.recover)
        std::printf("crash states recovered as the README says %d, left for chkdsk on ntfs3 %d%s\n", whole, for_chkdsk,
                    for_chkdsk
                        ? " (ntfsfix -d left NTFS records unrepaired, a step of the recovery failed on them, and "
                          "a whole phonebook is still there: the README sends the user to chkdsk /f)"
                        : "");
    return all;
}

TEST(Robustness, LinuxCrashStates) {
    const GuestSetup g = guest_setup({"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3"});
    if (!g.skip.empty()) GTEST_SKIP() << g.skip;
    const Settings settings = settings_from_environment();
    Scratch s;
    const Phonebook book = realistic_phonebook(s, settings.entries);
    ASSERT_FALSE(HasFailure());
    const Sweep w = sweep(g, g.tool, book, settings, s);
    ASSERT_FALSE(HasFailure());
    for (const Judged& j : judge_and_print(g, w, book, settings)) {
        const Image& image = *j.image;
        const Verdict& v = j.verdict;
        if (image.found.find("disk ") == std::string::npos)
            ADD_FAILURE() << image.run->fs << ": an image was not checked:\n" << image.found;
        else if (v.lost || v.damaged || v.not_durable || j.unrecovered)
            ADD_FAILURE() << image.run->fs << ": an image " << (image.after_status_0 ? "after" : "before")
                          << " status 0 left " << v.state
                          << (v.lost          ? ": lost"
                              : v.damaged     ? ": damaged"
                              : v.not_durable ? ": status 0 broken"
                                              : "")
                          << "; the recovery (" << j.ending.steps << ") left " << j.ending.left
                          << checker_said(image.found);
    }
}

// The 1.2.0 finish (one rename, then the directory's flush) against the
// same sweep, which must show its two known faults: on FAT32 the phonebook at
// 0 bytes after status 0 (the renamed file's entry gets its clusters only
// when the file is written back), and on ntfs3 status 0 not durable. The
// tool is that version's commit ("Version 1.2.0" in the history of this
// checkout), built here with g++ -static for the guest.
TEST(Robustness, LinuxCrashStatesOfVersion120) {
    const GuestSetup g = guest_setup({"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3"}, false);
    if (!g.skip.empty()) GTEST_SKIP() << g.skip;
    Settings settings = settings_from_environment();
    settings.recover = false; // its README knew no backup
    Scratch s;
    const std::string source = BOOKLIFT_SOURCE_DIR, old = s.root + "/1.2.0";
    const std::string commit =
        output_of("git -C " + in_quotes(source) + " log --format=%H --grep='^Version 1\\.2\\.0' -n 1 2>/dev/null");
    ASSERT_FALSE(words_of(commit).empty()) << "no commit \"Version 1.2.0\" in the history of " << source;
    const std::string built = output_of(
        "mkdir -p " + in_quotes(old) + " && git -C " + in_quotes(source) + " archive " + words_of(commit)[0] +
        " | tar -x -C " + in_quotes(old) + " && cmake -S " + in_quotes(old) + " -B " + in_quotes(old + "/build") +
        " -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOOKLIFT_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static 2>&1 && cmake "
        "--build " +
        in_quotes(old + "/build") + " --target booklift 2>&1");
    const std::string tool = old + "/build/booklift";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << "1.2.0 was not built:\n" << built;
    const Phonebook book = realistic_phonebook(s, settings.entries);
    ASSERT_FALSE(HasFailure());
    const Sweep w = sweep(g, tool, book, settings, s);
    ASSERT_FALSE(HasFailure());
    std::map<std::string, int> empty_after, not_durable_after;
    for (const Judged& j : judge_and_print(g, w, book, settings)) {
        if (!j.image->after_status_0) continue;
        empty_after[j.image->run->fs] += j.verdict.state.rfind("P.FON empty", 0) == 0;
        not_durable_after[j.image->run->fs] += j.verdict.not_durable;
    }
    std::printf("version 1.2.0: vfat's phonebook at 0 bytes after status 0 in %d states, ntfs3's status 0 not "
                "durable in %d\n",
                empty_after["vfat"], not_durable_after["ntfs3"]);
    auto ran = [&](const char* fs) {
        return std::find(g.filesystems.begin(), g.filesystems.end(), fs) != g.filesystems.end();
    };
    EXPECT_TRUE(!ran("vfat") || empty_after["vfat"] > 0) << "vfat's known fault of 1.2.0 was not found";
    EXPECT_TRUE(!ran("ntfs3") || not_durable_after["ntfs3"] > 0) << "ntfs3's known fault of 1.2.0 was not found";
}

} // namespace

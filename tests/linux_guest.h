// What the tests in a real Linux kernel under QEMU (tests/hosts/linux-guest)
// share: what they need from the environment, the phonebook they run on, the
// guests run side by side, the checks of their disks, and the one judgement
// of what a disk holds after the power went.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct Scratch;

std::string in_quotes(const std::string& word);
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> words_of(const std::string& line);

// Runs `tasks` on `jobs` threads.
template <typename Task>
void run_all(std::vector<Task>& tasks, unsigned jobs) {
    std::mutex next_lock;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            for (;;) {
                std::size_t mine;
                {
                    std::lock_guard<std::mutex> hold(next_lock);
                    if (next == tasks.size()) return;
                    mine = next++;
                }
                tasks[mine]();
            }
        });
    for (std::thread& t : threads) t.join();
}

// What a test in the guest needs: the kernel linux-kernel fetched
// (BOOKLIFT_LINUX_KERNEL), the static tool to run there where `needs_tool`
// (BOOKLIFT_LINUX_TOOL), QEMU; the file systems to run on, `all` or those of
// BOOKLIFT_LINUX_FS (comma-separated), and how many guests at once that keep
// a core busy (BOOKLIFT_LINUX_JOBS, or as many as this process may use
// cores, at least two; a test whose guests wait part of their time runs more
// of them). `skip` says what is missing, or is empty.
struct GuestSetup {
    std::string kernel, tool, guest, skip;
    std::vector<std::string> filesystems;
    unsigned jobs = 2;
};
GuestSetup guest_setup(const std::vector<std::string>& all, bool needs_tool = true);

// A realistic phonebook of `entries` entries at `path` under the scratch
// root, and the SHA-256 sums of it and of its conversion by the host's build.
struct Phonebook {
    std::string path, old_sum, new_sum;
};
Phonebook realistic_phonebook(const Scratch& s, unsigned entries);

// `linux-guest check` on each disk of `disks` (file system, image), in one
// guest, with the README's recovery after the checker where `recover_tool`
// names the tool to run there, and where `saved` names a directory, in a
// guest booted once for such disks, kept there, and resumed: per disk, the
// lines about it, its number taken out ("file P.FON SIZE SHA256", "disk
// repair R verify V mount M", ...).
std::vector<std::string> check_disks(const std::string& guest,
                                     const std::vector<std::pair<std::string, std::string>>& disks,
                                     const std::string& recover_tool = "", const std::string& saved = "");

// The file systems finished by renames with QUORVANE.BAK, where the
// phonebook's name may be missing for a moment before status 0.
bool finished_by_renames(const std::string& fs);

// What a disk was left holding, in words, and whether it breaks the promise.
struct Verdict {
    std::string state;
    bool lost = false, damaged = false, not_durable = false;
};

// Judges what `linux-guest check` found on a disk of `fs` (its lines, as
// check_disks gives them) against the old phonebook's and the conversion's
// sums: lost where no whole copy is left under the phonebook's name,
// QUORVANE.TMP or QUORVANE.BAK; damaged where the name holds neither whole
// phonebook, the file system is unsound, or the files are in a state outside
// those of the README's "After a power cut"; not durable where the power went
// after status 0 and the name does not hold the converted phonebook alone.
Verdict judge(const std::string& fs, const std::string& found, bool after_status_0, const std::string& old_sum,
              const std::string& new_sum);

// What the checker said it repaired, from `found`, a line each.
std::string checker_said(const std::string& found);

// A call of the finish, from the trace that `linux-guest cut` prints: its
// name, its count among the calls of its name, and its trace line.
struct Hold {
    std::string call;
    int nth, line;
};

// The calls of the finish in what `linux-guest cut` printed: every traced
// call from the temporary file's flush (the run's first fsync) on.
std::vector<Hold> finish_calls(const std::string& said);

// The promise of every run, checked on the built tool with real system
// calls: whatever happens, the phonebook's path holds the whole old file or
// the whole converted one, and status 0 means the converted one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

namespace {

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// One system call of a trace: its name and the rest of its line.
struct Call {
    std::string name;
    std::string line;
};

// The calls of a trace written by `strace -f -o FILE`, in order.
std::vector<Call> read_trace(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::size_t at = 0;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at; // the pid
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t name_end = at;
        while (name_end < line.size() &&
               (std::islower(static_cast<unsigned char>(line[name_end])) ||
                std::isdigit(static_cast<unsigned char>(line[name_end])) || line[name_end] == '_'))
            ++name_end;
        if (name_end > at && name_end < line.size() && line[name_end] == '(')
            calls.push_back({line.substr(at, name_end - at), line});
    }
    return calls;
}

// Runs the tool on `phonebook` under strace; returns the calls of the run,
// which must succeed.
std::vector<Call> traced_run(const Scratch& s, const std::string& phonebook) {
    EXPECT_EQ(s.run({phonebook}, "", {"strace", "-f", "-qq", "-o", s.root + "/trace"}).status, 0);
    return read_trace(s.root + "/trace");
}

// A phonebook big enough to need two buffers each way, so that there are
// points between the reads and between the writes of the temporary file.
struct Book {
    std::string old = old_phonebook(numbered_names(2000));
    std::string converted = upgraded(old);
};

// An NTFS image mounted by ntfs-3g, a FUSE file system, where the tool may
// mount one (as root): a real file system that the tool finishes by renames.
struct FuseNtfs {
    std::string dir;
    bool mounted = false;
    explicit FuseNtfs(const std::string& root) : dir(root + "/ntfs") {
        const std::string image = root + "/ntfs.img";
        mkdir(dir.c_str(), 0755);
        mounted = geteuid() == 0 && std::system(("truncate -s 64M '" + image + "' && mkntfs -F -q -f '" + image +
                                                 "' >/dev/null 2>&1 && "
                                                 "ntfs-3g '" +
                                                 image + "' '" + dir + "' 2>/dev/null")
                                                    .c_str()) == 0;
    }
    ~FuseNtfs() {
        if (mounted) std::system(("umount '" + dir + "'").c_str());
    }
};

// Where a run's finish is tried: a directory of the scratch's own file
// system, finished by one rename, and where it can be mounted, an NTFS
// image through ntfs-3g, finished by renames.
struct Place {
    const char* what;
    std::string directory; // where the phonebook lies, relative to the tree, with its slash
    bool finish_by_renames;
};

std::vector<Place> places_of(const FuseNtfs& fuse) {
    std::vector<Place> places = {{"one step", "sub/", false}};
    if (fuse.mounted) places.push_back({"renames (ntfs-3g)", "../ntfs/", true});
    return places;
}

// A stop by SIGKILL, and then by SIGINT, on entry to each system call of a
// run in turn, and by SIGTERM and SIGHUP on entry to each call of its
// finish, on a file system finished in one step and on one finished by
// renames: the phonebook's name holds the whole old or the whole converted
// phonebook, or, after a SIGKILL between the renames, the old one waits
// under QUORVANE.BAK beside the converted one (the name missing, or the
// converted one under it), as the README tells; status 0 only over the
// converted one, and 255 once the interrupt handler is in place. The other
// signals wait while the phonebook is replaced: they never leave it
// between the renames.
TEST(Robustness, KillAtEveryCall) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    Book book;
    Scratch s;
    FuseNtfs fuse(s.root);
    int points = 0, violations = 0;
    std::map<std::string, int> states;
    for (const Place& p : places_of(fuse)) {
        const std::string dir = s.tree + "/" + p.directory;
        std::system(("mkdir -p '" + dir + "'").c_str());
        write_file(dir + "P.FON", book.old);
        const std::vector<Call> calls = traced_run(s, p.directory + "P.FON");
        ASSERT_GT(calls.size(), 20u);
        // The first call after which an interrupt reaches the tool's own handler.
        std::size_t handled_from = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].name == "rt_sigaction" && calls[i].line.find("SIGINT") != std::string::npos)
                handled_from = i + 1;
        ASSERT_LT(handled_from, calls.size());
        // The finish begins with the temporary file's flush.
        std::size_t finish_from = 0;
        while (finish_from < calls.size() && calls[finish_from].name != "fsync") ++finish_from;
        ASSERT_LT(finish_from, calls.size());

        for (const char* signal : {"KILL", "INT", "TERM", "HUP"}) {
            const bool kill = std::string(signal) == "KILL", interrupt = std::string(signal) == "INT";
            std::map<std::string, int> seen;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const std::string& name = calls[i].name;
                int when = ++seen[name];
                if (!kill && !interrupt && i < finish_from) continue;
                std::string inject = name + ":signal=" + signal + ":when=" + std::to_string(when);
                std::system(("rm -f '" + dir + "QUORVANE.TMP' '" + dir + "QUORVANE.BAK'").c_str());
                write_file(dir + "P.FON", book.old);
                Outcome o =
                    s.run({p.directory + "P.FON"}, "",
                          {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e", "inject=" + inject});
                ++points;
                auto holds = [&](const char* file) {
                    struct stat st;
                    return stat((dir + file).c_str(), &st) == 0 ? read_file(dir + file) : std::string("<none>");
                };
                const std::string now = holds("P.FON"), backup = holds("QUORVANE.BAK");
                bool whole = (now == book.old || now == book.converted) && backup == "<none>";
                bool between_renames =
                    kill && backup == book.old && o.status != 0 &&
                    (now == book.converted || (now == "<none>" && holds("QUORVANE.TMP") == book.converted));
                bool honest = o.status != 0 || now == book.converted;
                // A signal as the process already ends (exit_group) comes too late to matter.
                int by_signal = interrupt && i >= handled_from  ? 255
                                : std::string(signal) == "TERM" ? 1000 + SIGTERM
                                                                : 1000 + SIGHUP;
                bool status_ok = kill || (interrupt && i < handled_from) || o.status == by_signal ||
                                 (name == "exit_group" && o.status == 0);
                auto what = [&](const std::string& f) {
                    return f == "<none>" ? "none" : f == book.old ? "old" : f == book.converted ? "converted" : "other";
                };
                ++states[std::string(p.what) + ", " + signal + ": P.FON " + what(now) + ", QUORVANE.BAK " +
                         what(backup) + ", QUORVANE.TMP " + what(holds("QUORVANE.TMP"))];
                if (!(whole || between_renames) || !honest || !status_ok) {
                    ++violations;
                    ADD_FAILURE() << p.what << ": signal " << signal << " at call " << i + 1 << " (" << inject
                                  << "): status " << o.status << (whole ? "" : ", phonebook damaged");
                }
            }
        }
    }
    for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
    std::printf("kill points %d, violations %d\n", points, violations);
}

// A trace read as what the run did to the files of the directory it holds:
// "hold", "write NAME", "fsync NAME" ("fsync ." for the directory),
// "rename FROM TO" (with " noreplace" where the kernel is to refuse an
// existing TO), "unlink NAME", each file named by the name it was opened
// by, relative to the held directory `directory` (given with its slash).
// Anything done by the directory's path after the hold comes as "by path".
std::vector<std::string> finish_events(const std::vector<Call>& calls, const std::string& directory) {
    std::vector<std::string> events;
    std::map<std::string, std::string> named; // descriptor -> name
    std::string held, looked_for_and_missing;
    for (const Call& c : calls) {
        std::size_t equals = c.line.rfind(" = ");
        std::string result;
        for (std::size_t j = equals == std::string::npos ? c.line.size() : equals + 3;
             j < c.line.size() && std::isdigit(static_cast<unsigned char>(c.line[j])); ++j)
            result += c.line[j];
        // The arguments: the first, and the quoted names in order.
        std::size_t open_paren = c.line.find('(');
        std::string first = c.line.substr(open_paren + 1, c.line.find_first_of(",)", open_paren) - open_paren - 1);
        std::vector<std::string> quoted;
        for (std::size_t at = c.line.find('"', open_paren); at != std::string::npos && at < equals;) {
            std::size_t close_quote = c.line.find('"', at + 1);
            quoted.push_back(c.line.substr(at + 1, close_quote - at - 1));
            at = c.line.find('"', close_quote + 1);
        }
        bool opens = c.name == "openat" || c.name == "open";
        if (opens && held.empty() && !quoted.empty() && quoted[0] == directory) {
            held = result;
            named[held] = ".";
            continue;
        }
        if (held.empty()) continue;
        if (c.line.find('"' + directory) != std::string::npos) events.push_back("by path: " + c.line);
        if (c.name == "flock" && first == held && c.line.find("LOCK_EX") != std::string::npos &&
            c.line.find(" = 0") != std::string::npos)
            events.push_back("hold");
        if (c.name == "openat" && first == held && !quoted.empty() && !result.empty()) named[result] = quoted[0];
        if (c.name == "close") named.erase(first);
        auto name_of = [&](const std::string& fd) {
            auto it = named.find(fd);
            return it == named.end() ? std::string("?") : it->second;
        };
        if (c.name == "write" || c.name == "pwrite64" || c.name == "writev" || c.name == "ftruncate")
            if (first != "1") events.push_back("write " + name_of(first));
        if (c.name == "fsync" || c.name == "fdatasync") events.push_back("fsync " + name_of(first));
        if (c.name == "syncfs") events.push_back("syncfs " + name_of(first));
        // A rename that the kernel refuses over an existing file, or whose
        // target was just looked for and not found (a file system that
        // cannot refuse), never goes over a file.
        if (c.name.rfind("rename", 0) == 0 && quoted.size() == 2 && c.line.find(" = 0") != std::string::npos)
            events.push_back(
                c.line.find("RENAME_EXCHANGE") != std::string::npos
                    ? "exchange " + quoted[0] + " " + quoted[1]
                    : "rename " + quoted[0] + " " + quoted[1] +
                          (c.line.find("RENAME_NOREPLACE") != std::string::npos || quoted[1] == looked_for_and_missing
                               ? " noreplace"
                               : ""));
        looked_for_and_missing.clear();
        if ((c.name == "newfstatat" || c.name == "fstatat64" || c.name == "statx") && first == held &&
            !quoted.empty() && c.line.find("ENOENT") != std::string::npos)
            looked_for_and_missing = quoted[0];
        if ((c.name == "unlink" || c.name == "unlinkat") && !quoted.empty() && c.line.find(" = 0") != std::string::npos)
            events.push_back("unlink " + quoted[0]);
        if (c.name == "close" && first == held) events.push_back("let go");
    }
    return events;
}

// True when `steps` occur in `events` in this order, others between them.
bool in_order(const std::vector<std::string>& events, const std::vector<std::string>& steps) {
    std::size_t next = 0;
    for (const std::string& e : events)
        if (next < steps.size() && e == steps[next]) ++next;
    return next == steps.size();
}

// From the system-call trace of a successful run, on a file system finished
// by one rename and on one finished by renames: the directory is held before
// the phonebook is opened and never let go, every file after the hold is
// reached through the held directory's descriptor, never by its path; the
// temporary file is flushed after its last write and before the phonebook is
// touched; each rename is flushed (the renamed file, then the directory)
// before the next step; nothing writes the phonebook, and it is unlinked
// only as the backup, once the converted one has its name on the disk.
TEST(Robustness, DurabilityOrder) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    Book book;
    Scratch s;
    FuseNtfs fuse(s.root);
    // clang-format off
    const std::vector<std::string> one_step = {
        "hold", "fsync QUORVANE.TMP", "exchange QUORVANE.TMP P.FON", "unlink QUORVANE.TMP", "fsync P.FON",
        "fsync ."};
    const std::vector<std::string> renames = {
        "hold", "fsync QUORVANE.TMP",
        "rename P.FON QUORVANE.BAK noreplace", "fsync QUORVANE.BAK", "fsync .",
        "rename QUORVANE.TMP P.FON noreplace", "fsync P.FON", "fsync .",
        "unlink QUORVANE.BAK", "fsync .", "syncfs ."};
    // clang-format on
    for (const Place& p : places_of(fuse)) {
        std::system(("mkdir -p '" + s.tree + "/" + p.directory + "'").c_str());
        write_file(s.tree + "/" + p.directory + "P.FON", book.old);
        const std::vector<Call> calls = traced_run(s, p.directory + "P.FON");
        ASSERT_EQ(read_file(s.tree + "/" + p.directory + "P.FON"), book.converted) << p.what;
        const std::vector<std::string> events = finish_events(calls, p.directory);

        std::vector<std::string> problems;
        const std::vector<std::string>& steps = p.finish_by_renames ? renames : one_step;
        if (!in_order(events, steps)) problems.push_back("the finish's steps are not all there, in this order");
        bool flushed = false, backed_up = false, deleted = false;
        for (const std::string& e : events) {
            if (e == "fsync QUORVANE.TMP") flushed = true;
            if (e.rfind("rename P.FON QUORVANE.BAK", 0) == 0) backed_up = true;
            if (e.rfind("by path: ", 0) == 0) problems.push_back("a file is reached by the directory's path: " + e);
            if (e == "let go") problems.push_back("the directory is let go before the run ends");
            if (e == "write QUORVANE.TMP" && flushed)
                problems.push_back("the temporary file is written after its flush");
            if (e == "write P.FON" || e == "write QUORVANE.BAK") problems.push_back("the phonebook is written to");
            if ((e.rfind("rename", 0) == 0 || e.rfind("exchange", 0) == 0) && !flushed)
                problems.push_back("a rename before the flush: " + e);
            if (e == "unlink P.FON" || (e == "unlink QUORVANE.BAK" && !backed_up))
                problems.push_back("the phonebook is unlinked: " + e);
            // The backup's deletion reaches the disk before any file is
            // flushed again: a file's flush on FAT writes the FAT, which
            // would free the backup's clusters under its standing entry.
            if (e == "unlink QUORVANE.BAK") deleted = true;
            if (deleted && e.rfind("fsync ", 0) == 0) {
                if (e != "fsync .") problems.push_back("a file is flushed before the backup's deletion: " + e);
                deleted = false;
            }
            // By renames, a rename never goes over a file.
            if (p.finish_by_renames && e.rfind("rename", 0) == 0 && e.find(" noreplace") == std::string::npos)
                problems.push_back("a rename that may go over a file: " + e);
        }
        if (events.empty() || events.front() != "hold" ||
            std::find(events.begin(), events.end(), "hold") >
                std::find(events.begin(), events.end(), "write QUORVANE.TMP"))
            problems.push_back("the directory is not held before the run works in it");
        for (const std::string& problem : problems) ADD_FAILURE() << p.what << ": " << problem;
        if (problems.empty())
            std::printf("durability order ok (%s)\n", p.what);
        else
            for (const std::string& e : events) std::printf("  %s\n", e.c_str());
    }
}

TEST(Robustness, AFileSizeLimitStopsTheRunBeforeTheReplacement) {
    // The limit holds for the output file too, so the small cases print
    // short names. The report names the record that did not reach the
    // temporary file whole.
    Book book;
    const std::vector<std::string> short_names = {"A", "B", "C"};
    struct Case {
        const char* limit;
        std::string old;
        const char* report;
    };
    // clang-format off
    const Case cases[] = {
        {"--fsize=60", old_phonebook(short_names), "Could not write header"},   // not even the header
        {"--fsize=101", old_phonebook(short_names), "Could not write entry"},   // the header exactly
        {"--fsize=200", old_phonebook(short_names), "Could not write entry"},   // the header, not the entries
        {"--fsize=100000", book.old, "Could not write entry"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", c.old}});
        Outcome o = s.run({"P.FON"}, "", {"prlimit", c.limit});
        EXPECT_EQ(o.status, 1) << c.limit;
        EXPECT_NE(o.out.find(fatal_report(c.report)), std::string::npos) << c.limit << ": " << o.out;
        EXPECT_EQ(read_file(s.tree + "/P.FON"), c.old) << c.limit;
    }
}

TEST(Robustness, RunsStartedTogether) {
    // Two runs started at once in one directory, on two phonebooks or on
    // the same one, small and large: the outcome must be as if one had run
    // after the other.
    struct Pair {
        bool same;
        unsigned entries;
    };
    const Pair pairs[] = {{false, 3}, {true, 3}, {false, 2000}, {true, 2000}};
    int rounds = 0, damaged = 0;
    for (int round = 0; round < 48; ++round) {
        const Pair p = pairs[round % 4];
        const std::vector<std::string> names_a = numbered_names(p.entries);
        std::vector<std::string> names_b = names_a;
        for (std::string& n : names_b) n += " b";
        const std::string a = old_phonebook(names_a), b = old_phonebook(names_b);
        Scratch s;
        s.put({{"A.FON", a}, {"B.FON", b}});
        int out1 = open((s.root + "/out1").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out2 = open((s.root + "/out2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t one = s.start({"A.FON"}, out1);
        pid_t two = s.start({p.same ? "A.FON" : "B.FON"}, out2);
        int status1 = wait_for(one), status2 = wait_for(two);
        close(out1);
        close(out2);
        std::string printed1 = read_file(s.root + "/out1"), printed2 = read_file(s.root + "/out2");
        ++rounds;

        Tree want = {{"A.FON", upgraded(a)}, {"B.FON", p.same ? b : upgraded(b)}};
        bool ok = status1 == 0 && status2 == 0 && s.snapshot() == want;
        if (p.same)
            ok = ok && ((printed1 == progress_lines(names_a) && printed2 == refusal_line()) ||
                        (printed1 == refusal_line() && printed2 == progress_lines(names_a)));
        else
            ok = ok && printed1 == progress_lines(names_a) && printed2 == progress_lines(names_b);
        if (!ok) {
            ++damaged;
            ADD_FAILURE() << "round " << round << (p.same ? ", same phonebook, " : ", two phonebooks, ") << p.entries
                          << " entries: statuses " << status1 << " and " << status2;
        }
    }
    std::printf("concurrent rounds %d, damaged %d\n", rounds, damaged);
}

// A run held mid-way: its output goes into a pipe that nobody reads yet, so
// that it stalls once the pipe and its own buffer are full, its temporary
// file half written.
struct HeldRun {
    pid_t pid = -1;
    int reader = -1;
    bool holdable = true; // false: its output cannot be held (a DOSBox run's)
    std::string out_path; // where the output of a run that cannot be held goes
};

ino_t temporary_inode(const Scratch& s) {
    struct stat st;
    return stat((s.tree + "/QUORVANE.TMP").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits, up to a minute, until the directory's temporary file exists and is
// not the file `not`; returns its inode, or 0.
ino_t await_temporary(const Scratch& s, ino_t not_this) {
    for (int i = 0; i < 6000; ++i) {
        ino_t now = temporary_inode(s);
        if (now != 0 && now != not_this) return now;
        usleep(10000);
    }
    return 0;
}

HeldRun start_held(const Scratch& s, const std::vector<std::string>& command, const std::string& phonebook,
                   const std::vector<std::string>& prefix, bool holdable, const std::string& out_path) {
    HeldRun r;
    r.holdable = holdable;
    r.out_path = out_path;
    int out = -1;
    if (holdable) {
        int ends[2];
        if (pipe(ends) != 0) return r;
        r.reader = ends[0];
        out = ends[1];
    } else {
        out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    r.pid = s.start_command(command, {phonebook}, out, prefix);
    close(out);
    return r;
}

// Lets the run go on to its end; returns its status and what it printed.
Outcome release(HeldRun& r) {
    std::string printed;
    if (r.holdable) {
        char chunk[65536];
        for (ssize_t n; (n = read(r.reader, chunk, sizeof chunk)) > 0;)
            printed.append(chunk, static_cast<std::size_t>(n));
        close(r.reader);
    }
    int status = wait_for(r.pid);
    if (!r.holdable) printed = read_file(r.out_path);
    return {status, printed};
}

// Runs that cannot see each other's hold of the directory, started beside
// each other in one folder: the Linux build where the file system refuses
// the lock, and the Linux build beside the Windows build under Wine or the
// DOS build under DOSBox (their commands in BOOKLIFT_OTHER_BUILDS, separated
// by semicolons). Each may remove the other's live temporary file as a
// leftover; neither may then put the other's file in its phonebook's place,
// nor report success over a phonebook it did not convert. The runs are
// interleaved at their most dangerous: one held with its temporary file half
// written while the other removes it and makes its own, then let go first.
// The builds that BOOKLIFT_OTHER_BUILDS names (the commands that start them,
// separated by semicolons, as .ci/run gives them), each with its name.
struct OtherBuild {
    std::string name; // "Wine" or "DOSBox"
    std::vector<std::string> command;
};

std::vector<OtherBuild> other_builds() {
    std::vector<OtherBuild> builds;
    const char* e = std::getenv("BOOKLIFT_OTHER_BUILDS");
    std::stringstream list(e ? e : "");
    for (std::string entry; std::getline(list, entry, ';');) {
        std::istringstream words(entry);
        std::vector<std::string> command;
        for (std::string w; words >> w;) command.push_back(w);
        if (command.empty()) continue;
        std::string program = command.back();
        bool dos = program.size() > 4 && (program.substr(program.size() - 4) == ".COM");
        builds.push_back({dos ? "DOSBox" : "Wine", command});
    }
    return builds;
}

TEST(Robustness, RunsThatDoNotSeeEachOthersHold) {
    struct Build {
        std::string name;
        std::vector<std::string> command, prefix;
        bool holdable;
    };
    const std::vector<std::string> lock_refused = {
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"};
    std::vector<std::pair<Build, Build>> pairings;
    if (have_strace())
        pairings.push_back({{"Linux, lock refused", linux_build(), lock_refused, true},
                            {"Linux, lock refused", linux_build(), lock_refused, true}});
    const std::vector<OtherBuild> others = other_builds();
    for (const OtherBuild& b : others)
        pairings.push_back({{"Linux", linux_build(), {}, true}, {b.name, b.command, {}, b.name != "DOSBox"}});
    if (others.empty())
        std::printf("no other builds named in BOOKLIFT_OTHER_BUILDS: only the Linux build with its lock refused\n");
    if (pairings.empty()) GTEST_SKIP() << "strace is not installed and no other build is named";

    const std::vector<std::string> names_p = numbered_names(65535);
    std::vector<std::string> names_q = names_p;
    for (std::string& n : names_q) n += " q";
    const std::string p = old_phonebook(names_p), q = old_phonebook(names_q);
    const std::string p_converted = upgraded(p), q_converted = upgraded(q);
    int lockless_rounds = 0, lockless_damaged = 0, cross_rounds = 0, cross_damaged = 0;
    std::map<std::string, int> seen;
    for (const auto& [first, second] : pairings) {
        bool cross = first.name != second.name;
        for (int round = 0; round < 8; ++round) {
            // Which build starts first, and whether both work on one
            // phonebook. A run that cannot be held (DOSBox's) runs on at
            // its own pace, a 65,535-entry upgrade taking it seconds.
            bool swapped = round % 2 == 1, same = round % 4 >= 2;
            const Build& held = swapped ? second : first;
            const Build& other = swapped ? first : second;
            Scratch s;
            s.put({{"P.FON", p}, {"Q.FON", q}});
            const std::string held_book = "P.FON", other_book = same ? "P.FON" : "Q.FON";
            HeldRun one = start_held(s, held.command, held_book, held.prefix, held.holdable, s.root + "/out1");
            ino_t mine = await_temporary(s, 0);
            HeldRun two = start_held(s, other.command, other_book, other.prefix, other.holdable, s.root + "/out2");
            // The first run goes on once the other has made its own
            // temporary file in the place of the first one's.
            bool interleaved = mine != 0 && await_temporary(s, mine) != 0;
            Outcome o1 = release(one), o2 = release(two);
            ++(cross ? cross_rounds : lockless_rounds);

            std::vector<std::string> wrong;
            auto check = [&](const Outcome& o, const std::string& book, const std::string& old,
                             const std::string& converted, const std::vector<std::string>& names) {
                std::string now = read_file(s.tree + "/" + book);
                if (now != old && now != converted)
                    wrong.push_back(book + " is neither its old nor its converted self");
                bool said_done = o.status == 0 && o.out == progress_lines(names);
                if (said_done && now != converted) wrong.push_back(book + " reported upgraded, but is not");
                if (o.status == 0 && !said_done && o.out != refusal_line())
                    wrong.push_back(book + ": status 0 with other output");
            };
            check(o1, held_book, p, p_converted, names_p);
            if (same)
                check(o2, "P.FON", p, p_converted, names_p);
            else
                check(o2, "Q.FON", q, q_converted, names_q);
            auto ending = [](const Outcome& o) {
                if (o.status == 0) return std::string("0");
                std::size_t at = o.out.rfind("Runtime error ");
                return std::to_string(o.status) + (at == std::string::npos ? "" : " at " + o.out.substr(at + 21, 9));
            };
            std::string state = held.name + (held.holdable ? " held, then " : " first, then ") + other.name +
                                (same ? ", one phonebook" : ", two") + (interleaved ? "" : ", not interleaved") + ": " +
                                ending(o1) + " / " + ending(o2);
            ++seen[state];
            if (!wrong.empty()) {
                ++(cross ? cross_damaged : lockless_damaged);
                for (const std::string& w : wrong) ADD_FAILURE() << state << ": " << w;
            }
        }
    }
    for (const auto& [state, count] : seen) std::printf("  %3d x %s\n", count, state.c_str());
    std::printf("lockless rounds %d, damaged %d\n", lockless_rounds, lockless_damaged);
    std::printf("cross-build rounds %d, damaged %d\n", cross_rounds, cross_damaged);
}

// The number of the system call `name` on this machine, where the builds
// under test run (the Linux build, Wine's server, DOSBox), or -1.
long syscall_number(const std::string& name) {
    static const std::map<std::string, long> numbers = {
#ifdef SYS_rename
        {"rename", SYS_rename},
#endif
#ifdef SYS_unlink
        {"unlink", SYS_unlink},
#endif
#ifdef SYS_newfstatat
        {"newfstatat", SYS_newfstatat},
#endif
#ifdef SYS_fstatat64
        {"fstatat64", SYS_fstatat64},
#endif
        {"renameat", SYS_renameat},     {"renameat2", SYS_renameat2}, {"unlinkat", SYS_unlinkat},
        {"fsync", SYS_fsync},           {"fdatasync", SYS_fdatasync}, {"syncfs", SYS_syncfs},
        {"statx", SYS_statx},           {"openat", SYS_openat},
    };
    auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

// True when some task of `pid` or of a process descended from it is held by
// its tracer on entering system call `number`: a call that strace's delay
// injection holds.
bool held_below(pid_t pid, long number) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool held = false;
    std::vector<pid_t> children;
    while (dirent* t = readdir(d)) {
        if (t->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + t->d_name;
        std::string stat = read_file(task + "/stat");
        std::size_t after_name = stat.rfind(')');
        long in = -1;
        if (after_name != std::string::npos && stat.compare(after_name, 4, ") t ") == 0)
            std::istringstream(read_file(task + "/syscall")) >> in;
        held = held || in == number;
        std::istringstream below(read_file(task + "/children"));
        for (pid_t child; below >> child;) children.push_back(child);
    }
    closedir(d);
    for (pid_t child : children) held = held || held_below(child, number);
    return held;
}

// True when a process that the tracer `tracer` traces, descended from it or
// not (a server a traced program started, which left its parent: Wine's),
// is held by it on entering system call `number`.
bool held_by(pid_t tracer, long number) {
    if (held_below(tracer, number)) return true;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool held = false;
    while (dirent* p = readdir(processes)) {
        if (held || p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        const std::string process = std::string("/proc/") + p->d_name;
        std::string stat = read_file(process + "/stat");
        std::size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos || stat.compare(after_name, 4, ") t ") != 0) continue;
        std::string status = read_file(process + "/status");
        std::size_t at = status.find("TracerPid:");
        if (at == std::string::npos || std::atol(status.c_str() + at + 10) != tracer) continue;
        long in = -1;
        std::istringstream(read_file(process + "/syscall")) >> in;
        held = in == number;
    }
    closedir(processes);
    return held;
}

// One moment of a finish: the nth call of `name` made by one process of a
// traced run, as strace's injection counts them.
struct Moment {
    std::string name;
    int nth;
    std::string line;
};

// The moments of a finish in a trace written by `strace -f`: every rename and
// deletion of the run's files and every flush, and, once the first of those
// was made, with `looks`, every look at the run's files and every opening of
// them (the checks, and on DOS its reads of the files' first bytes).
std::vector<Moment> finish_moments(const std::vector<Call>& calls, bool looks) {
    std::vector<Moment> moments;
    std::map<std::pair<std::string, std::string>, int> seen; // (pid, name) -> calls so far
    bool started = false;
    for (const Call& c : calls) {
        std::string pid = c.line.substr(0, c.line.find(' '));
        int nth = ++seen[{pid, c.name}];
        bool ours = c.line.find("QUORVANE.") != std::string::npos || c.line.find("P.FON") != std::string::npos;
        bool flush = c.name == "fsync" || c.name == "fdatasync" || c.name == "syncfs";
        bool changes = c.name.rfind("rename", 0) == 0 || c.name.rfind("unlink", 0) == 0;
        started = started || flush || (ours && changes);
        if (flush || (ours && (changes || (looks && started)))) moments.push_back({c.name, nth, c.line});
    }
    return moments;
}

// Another program at every step of the finish of each build, on each file
// system that the host gives it: a run of another build in the folder,
// which does not see this one's hold and takes its QUORVANE.TMP for a
// leftover, moves a file of its own onto that name while one call of the
// finish is held (strace's delay injection, on the process that makes the
// call: the tool, Wine's server or DOSBox). Whenever it comes, the phonebook
// must end as the old one or as the run's own conversion, never as the other
// program's file, and the run must say which: status 0 only over its own
// conversion; nothing is left beside it.
TEST(Robustness, AnotherProgramAtEveryStepOfTheFinish) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Build {
        std::string name;
        std::vector<std::string> command;
        std::string directory; // where the phonebook lies, relative to the tree, with its slash
    };
    Scratch s;
    FuseNtfs fuse(s.root);
    std::vector<Build> builds = {{"Linux, one step", linux_build(), "sub/"}};
    if (fuse.mounted) builds.push_back({"Linux, renames (ntfs-3g)", linux_build(), "../ntfs/"});
    // Wine's server makes the renames: it must be started by the traced run,
    // and end with it.
    write_file(s.root + "/wineserver", "#!/bin/sh\nexec /usr/lib/wine/wineserver -p0 \"$@\"\n");
    chmod((s.root + "/wineserver").c_str(), 0755);
    for (const OtherBuild& b : other_builds()) builds.push_back({b.name, b.command, "sub/"});
    const std::string book = old_phonebook(numbered_names(300)), converted = upgraded(book);
    const std::string others = upgraded(old_phonebook({"Zed"}));
    int rounds = 0, wrong = 0, unheld = 0;
    std::map<std::string, int> endings;
    for (const Build& b : builds) {
        const bool wine = b.name == "Wine";
        if (wine) {
            setenv("WINESERVER", (s.root + "/wineserver").c_str(), 1);
            std::system("/usr/lib/wine/wineserver -k 2>/dev/null");
        }
        const std::string dir = s.tree + "/" + b.directory;
        std::system(("mkdir -p '" + dir + "' && rm -f '" + dir + "'*").c_str());
        write_file(dir + "P.FON", book);
        const std::string trace = s.root + "/trace";
        std::vector<std::string> traced = {"strace",
                                           "-f",
                                           "-qq",
                                           "--seccomp-bpf",
                                           "-o",
                                           trace,
                                           "-e",
                                           "trace=rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync,syncfs,"
                                           "newfstatat,fstatat64,statx,openat"};
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int clean = wait_for(s.start_command(b.command, {b.directory + "P.FON"}, out, traced));
        close(out);
        ASSERT_EQ(clean, 0) << b.name << ": " << read_file(s.root + "/out");
        ASSERT_EQ(read_file(dir + "P.FON"), converted) << b.name;
        // Wine's server looks at a file many times a call: there, the calls
        // that change or flush what is on the disk, the steps themselves.
        const std::vector<Moment> moments = finish_moments(read_trace(trace), !wine);
        EXPECT_GE(moments.size(), 3u) << b.name;
        for (const Moment& m : moments) {
            std::system(("rm -f '" + dir + "'*").c_str());
            write_file(dir + "P.FON", book);
            if (wine) std::system("/usr/lib/wine/wineserver -k 2>/dev/null");
            const std::vector<std::string> hold = {
                "strace", "-f",
                "-qq",    "--seccomp-bpf",
                "-o",     "/dev/null",
                "-e",     "trace=" + m.name,
                "-e",     "inject=" + m.name + ":delay_enter=200000:when=" + std::to_string(m.nth)};
            out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t tracer = s.start_command(b.command, {b.directory + "P.FON"}, out, hold);
            close(out);
            // The other program moves its file onto the name while the call is held.
            bool meddled = false;
            const long number = syscall_number(m.name);
            for (int i = 0; i < 6000 && !meddled && still_running(tracer); ++i) {
                if (held_by(tracer, number)) {
                    write_file(dir + "OTHER.NEW", others);
                    meddled = rename((dir + "OTHER.NEW").c_str(), (dir + "QUORVANE.TMP").c_str()) == 0;
                }
                if (!meddled) usleep(5000);
            }
            int status = wait_for(tracer);
            ++rounds;
            unheld += !meddled;
            if (!meddled) std::printf("  never held: %s: %s\n", b.name.c_str(), m.line.c_str());
            const std::string phonebook = read_file(dir + "P.FON");
            const std::string printed = read_file(s.root + "/out");
            struct stat st;
            bool backup_left = stat((dir + "QUORVANE.BAK").c_str(), &st) == 0;
            std::string ending = status == 0 ? "0" : std::to_string(status);
            if (std::size_t at = printed.rfind("Runtime error "); status != 0 && at != std::string::npos)
                ending += " at " + printed.substr(at + 21, 9);
            const char* now = phonebook == book        ? "old"
                              : phonebook == converted ? "converted"
                              : phonebook == others    ? "the other program's file"
                                                       : "neither";
            ++endings[b.name + ", " + ending + ", " + now];
            bool ok = !backup_left && ((status == 0 && phonebook == converted) || (status != 0 && phonebook == book));
            if (!ok) {
                ++wrong;
                ADD_FAILURE() << b.name << ": another program's file while " << m.line << " was held: status " << status
                              << ", the phonebook " << now << (backup_left ? ", QUORVANE.BAK left" : "");
            }
        }
        if (wine) unsetenv("WINESERVER");
    }
    for (const auto& [ending, count] : endings) std::printf("  %3d x %s\n", count, ending.c_str());
    std::printf("another program at every step: %d rounds (%d not held), phonebook lost or replaced %d\n", rounds,
                unheld, wrong);
}

// A small file system of its own, where the tool may mount one (as root).
struct SmallFileSystem {
    std::string dir;
    bool mounted = false;
    SmallFileSystem(const std::string& where, const char* size) : dir(where) {
        mkdir(dir.c_str(), 0755);
        mounted = mount("booklift-test", dir.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) umount(dir.c_str());
    }
};

TEST(Robustness, AFullFileSystemAndAnotherFileSystem) {
    Book book;
    Scratch s;
    {
        // Room for the phonebook but not for its converted copy beside it.
        SmallFileSystem small(s.tree + "/small", "size=640k");
        if (!small.mounted) GTEST_SKIP() << "cannot mount a file system here (needs root)";
        write_file(small.dir + "/P.FON", book.old);
        Outcome o = s.run({"small/P.FON"});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.out.find(fatal_report("Could not write entry")), std::string::npos) << o.out;
        EXPECT_EQ(read_file(small.dir + "/P.FON"), book.old);
    }
    {
        // The phonebook on another file system than the working directory.
        SmallFileSystem other(s.tree + "/other", "size=4m");
        write_file(other.dir + "/P.FON", book.old);
        mkdir((s.tree + "/work").c_str(), 0755);
        Outcome o = s.run({"../other/P.FON"}, "work");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(first_difference(read_file(other.dir + "/P.FON"), book.converted), "");
        Tree left = s.snapshot("work");
        EXPECT_TRUE(left.empty()) << "nothing is left in the working directory";
    }
}

} // namespace

// The promise of every run, checked on the built tool with real system
// calls: whatever happens, the phonebook's path holds the whole old file or
// the whole converted one, and status 0 means the converted one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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

TEST(Robustness, KillAtEveryCall) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    Book book;
    Scratch s;
    s.put({{"P.FON", book.old}});
    const std::vector<Call> calls = traced_run(s, "P.FON");
    ASSERT_GT(calls.size(), 20u);
    // The first call after which an interrupt reaches the tool's own handler.
    std::size_t handled_from = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "rt_sigaction" && calls[i].line.find("SIGINT") != std::string::npos) handled_from = i + 1;
    ASSERT_LT(handled_from, calls.size());

    int points = 0, violations = 0;
    for (const char* signal : {"KILL", "INT"}) {
        std::map<std::string, int> seen;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string& name = calls[i].name;
            int when = ++seen[name];
            std::string inject = name + ":signal=" + signal + ":when=" + std::to_string(when);
            std::system(("rm -f '" + s.tree + "/QUORVANE.TMP'").c_str());
            write_file(s.tree + "/P.FON", book.old);
            Outcome o =
                s.run({"P.FON"}, "",
                      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e", "inject=" + inject});
            ++points;
            std::string now = read_file(s.tree + "/P.FON");
            bool whole = now == book.old || now == book.converted;
            bool honest = o.status != 0 || now == book.converted;
            // An interrupt as the process already ends (exit_group) comes too late to matter.
            bool status_ok = std::string(signal) == "KILL" || i < handled_from || o.status == 255 ||
                             (name == "exit_group" && o.status == 0);
            if (!whole || !honest || !status_ok) {
                ++violations;
                ADD_FAILURE() << "signal " << signal << " at call " << i + 1 << " (" << inject << "): status "
                              << o.status << (whole ? "" : ", phonebook damaged");
            }
        }
    }
    std::printf("kill points %d, violations %d\n", points, violations);
}

TEST(Robustness, DurabilityOrder) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    Book book;
    Scratch s;
    s.put({{"sub/P.FON", book.old}});
    const std::vector<Call> calls = traced_run(s, "sub/P.FON");
    ASSERT_EQ(read_file(s.tree + "/sub/P.FON"), book.converted);

    std::vector<std::string> problems;
    std::string temporary_fd, phonebook_fd, held_fd;
    long last_write = -1, flushed = -1, renamed = -1, directory_flushed = -1, held = -1, opened = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        // What the call returned: the number after the last " = ".
        std::size_t equals = c.line.rfind(" = ");
        std::string result;
        for (std::size_t j = equals == std::string::npos ? c.line.size() : equals + 3;
             j < c.line.size() && std::isdigit(static_cast<unsigned char>(c.line[j])); ++j)
            result += c.line[j];
        auto on_fd = [&](const std::string& fd) {
            return !fd.empty() && c.line.find(c.name + "(" + fd + ",") != std::string::npos;
        };
        auto on_fd_only = [&](const std::string& fd) {
            return !fd.empty() && c.line.find(c.name + "(" + fd + ")") != std::string::npos;
        };
        // A name in the held directory, reached through its descriptor.
        auto in_held = [&](const char* name) {
            return on_fd(held_fd) && c.line.find(c.name + "(" + held_fd + ", \"" + name + "\"") != std::string::npos;
        };
        long at = static_cast<long>(i);
        // glibc opens the directory with openat, musl with open.
        if ((c.name == "openat" || c.name == "open") && c.line.find("\"sub/\"") != std::string::npos && held < 0)
            held_fd = result;
        if (c.name == "flock" && on_fd(held_fd) && c.line.find("LOCK_EX") != std::string::npos &&
            c.line.find(" = 0") != std::string::npos)
            held = at;
        if (c.name == "close" && on_fd_only(held_fd) && held >= 0)
            problems.push_back("the directory is let go before the run ends: " + c.line);
        // Once held, the directory is worked in through its descriptor, never
        // by its path, which may lead to another directory by then.
        if (held >= 0 && c.line.find("\"sub/") != std::string::npos)
            problems.push_back("a file is reached by the directory's path after the hold: " + c.line);
        if (c.name == "openat" && in_held("QUORVANE.TMP")) temporary_fd = result;
        if (c.name == "openat" && in_held("P.FON")) {
            phonebook_fd = result;
            if (opened < 0) opened = at;
        }
        if ((c.name == "write" || c.name == "pwrite64" || c.name == "writev") && on_fd(temporary_fd)) last_write = at;
        if ((c.name == "write" || c.name == "pwrite64" || c.name == "writev" || c.name == "ftruncate") &&
            on_fd(phonebook_fd))
            problems.push_back("the phonebook is written to: " + c.line);
        if ((c.name == "fsync" || c.name == "fdatasync") && on_fd_only(temporary_fd) && last_write >= 0) flushed = at;
        if (c.name.rfind("rename", 0) == 0 && in_held("QUORVANE.TMP") &&
            c.line.find(", " + held_fd + ", \"P.FON\"") != std::string::npos)
            renamed = at;
        if ((c.name == "fsync" || c.name == "fdatasync") && on_fd_only(held_fd) && renamed >= 0) directory_flushed = at;
        if ((c.name == "unlink" || c.name == "unlinkat") && c.line.find("P.FON") != std::string::npos)
            problems.push_back("the phonebook is unlinked: " + c.line);
        if (c.name == "close" && on_fd_only(temporary_fd)) temporary_fd.clear();
        if (c.name == "close" && on_fd_only(phonebook_fd)) phonebook_fd.clear();
    }
    if (last_write < 0) problems.push_back("no write to the temporary file seen");
    if (flushed < last_write) problems.push_back("the temporary file is not flushed after its last write");
    if (renamed < 0) problems.push_back("no rename of the temporary file over the phonebook in the held directory");
    if (renamed >= 0 && flushed > renamed) problems.push_back("the flush comes after the rename");
    if (directory_flushed < renamed) problems.push_back("the held directory is not flushed after the rename");
    if (held < 0 || opened < 0 || held > opened)
        problems.push_back("the directory is not held before the phonebook is opened");
    for (const std::string& p : problems) ADD_FAILURE() << p;
    if (problems.empty()) std::printf("durability order ok\n");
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
    std::string others;
    if (const char* e = std::getenv("BOOKLIFT_OTHER_BUILDS")) others = e;
    std::stringstream list(others);
    for (std::string entry; std::getline(list, entry, ';');) {
        std::istringstream words(entry);
        std::vector<std::string> command;
        for (std::string w; words >> w;) command.push_back(w);
        if (command.empty()) continue;
        std::string program = command.back();
        bool dos = program.size() > 4 && (program.substr(program.size() - 4) == ".COM");
        pairings.push_back({{"Linux", linux_build(), {}, true}, {dos ? "DOSBox" : "Wine", command, {}, !dos}});
    }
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

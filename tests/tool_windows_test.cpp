// The end-to-end cases of the Windows build alone, run under Wine from the
// Linux tests: a phonebook that another program holds, with hold_open.exe
// beside booklift.exe; what reaches the host's disk, and in which order, as
// strace sees Wine's host calls; the flags of every move, as Wine's file
// trace shows them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// How another program holds the phonebook (hold_open.exe): only looking at
// it, every sharing allowed; reading it, and letting nobody rename or
// delete it meanwhile; or open to write it.
enum Hold { looks, reads, writes };

// Another program that holds the tree's P.FON open for `milliseconds`, as a
// virus scanner does (hold_open.exe, beside booklift.exe): started, and
// returned once it holds the file; wait_for() its pid when done.
pid_t hold_phonebook(const Scratch& s, const char* milliseconds, Hold how) {
    std::vector<std::string> holder = tool_command();
    std::string& program = holder.back();
    program = program.substr(0, program.rfind('/') + 1) + "hold_open.exe";
    int ends[2];
    if (pipe(ends) != 0) return -1;
    std::vector<std::string> args = {"P.FON", milliseconds};
    if (how != looks) args.emplace_back(how == reads ? "read" : "write");
    pid_t looker = s.start_command(holder, args, ends[1]);
    close(ends[1]);
    char held[5] = {};
    bool holds = read(ends[0], held, 4) == 4 && std::string(held) == "held";
    close(ends[0]);
    EXPECT_TRUE(holds) << "hold_open.exe did not hold the phonebook";
    return looker;
}

// On Windows a file that another program has open, even only to look at it,
// cannot be replaced in one rename (NTFS), nor renamed where that program
// lets nobody delete it (either finish): a run about to wait for the
// directory looks at its phonebook for a moment, as a virus scanner may, and
// a scanner or a backup program may read it. The replacement waits for it
// to be let go, for a while; past that it fails, the phonebook old. Under
// Wine the run finishes by renames, which a program that only looks at the
// phonebook does not hold up: the old file steps aside under it.
TEST(Tool, WindowsAPhonebookThatAnotherProgramLooksAt) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* milliseconds;
        Hold how;
        int status;
        std::string out;
        Tree after;
    };
    // clang-format off
    const Case cases[] = {
        {"4000", looks, 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"1000", reads, 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"4000", reads, 5, progress_lines(three) + "Runtime error 005 at 0008:0004.\r\n",
         {{"P.FON", book}, {"QUORVANE.TMP", upgraded(book)}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", book}});
        std::string what = std::string(c.how == looks ? "looked at " : "read ") + c.milliseconds + " ms";
        pid_t looker = hold_phonebook(s, c.milliseconds, c.how);
        Outcome o = s.run({"P.FON"});
        EXPECT_EQ(wait_for(looker), 0);
        EXPECT_EQ(o.status, c.status) << what;
        EXPECT_EQ(o.out, c.out) << what;
        EXPECT_EQ(s.snapshot(), c.after) << what;
    }
}

// The same wait, while a run of another build that does not see this run's
// hold (a Linux run in the same folder) removes this run's temporary file as
// a leftover and makes its own under the name: no try may put that one in
// place. The run's file is whole and closed; its replacement waits for the
// phonebook to be let go.
TEST(Tool, WindowsTriesAgainOnlyWithItsOwnFile) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::string book = old_phonebook(three), others = upgraded(old_phonebook({"Zed"}));
    Scratch s;
    s.put({{"P.FON", book}});
    pid_t looker = hold_phonebook(s, "30000", reads);
    int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t run = s.start({"P.FON"}, out);
    close(out);
    const std::string temporary = s.tree + "/QUORVANE.TMP";
    bool whole = false;
    for (int i = 0; i < 3000 && !whole; ++i) {
        whole = read_file(temporary) == upgraded(book);
        if (!whole) usleep(1000);
    }
    ASSERT_TRUE(whole) << "the run never wrote its file whole";
    usleep(500 * 1000); // past its checks, into the wait
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    write_file(temporary, others);
    kill(looker, SIGKILL); // the phonebook let go, within the run's patience
    wait_for(looker);
    EXPECT_EQ(wait_for(run), 32);
    EXPECT_EQ(read_file(s.root + "/out"), progress_lines(three) + "Runtime error 032 at 0008:0004.\r\n");
    EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", book}, {"QUORVANE.TMP", others}}));
}

// A run of another build in the folder (a Linux run, which does not see this
// run's hold) removes this run's QUORVANE.TMP as a leftover the moment the
// run has closed it, and makes its own under the name, which the host's file
// system would give the freed file's number: the run must never take that
// file for its own. The phonebook is held meanwhile (as a virus scanner
// does), so that the run is still at its replacement when that happens.
TEST(Tool, WindowsTheRunsFileIsNeverAnothers) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::string book = old_phonebook(three), others = upgraded(old_phonebook({"Zed"}));
    int rounds = 0, taken = 0;
    std::map<int, int> endings;
    for (; rounds < 4; ++rounds) {
        Scratch s;
        s.put({{"P.FON", book}});
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, s.tree.c_str(), IN_CLOSE_WRITE), 0);
        pid_t looker = hold_phonebook(s, "2000", reads);
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t run = s.start({"P.FON"}, out);
        close(out);
        // The run's file closed after its writing: at once, another's there.
        const std::string temporary = s.tree + "/QUORVANE.TMP";
        bool closed = false;
        struct pollfd ready = {watch, POLLIN, 0};
        alignas(inotify_event) char events[4096];
        while (!closed && poll(&ready, 1, 30000) > 0) {
            ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                closed = closed || (e->len > 0 && std::string(e->name) == "QUORVANE.TMP");
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ASSERT_TRUE(closed) << "the run never closed its file";
        ASSERT_EQ(unlink(temporary.c_str()), 0);
        write_file(temporary, others);
        close(watch);
        int status = wait_for(run);
        wait_for(looker);
        Tree after = s.snapshot();
        taken += after["P.FON"] != book;
        ++endings[status];
        // 32: the name leads to another file; 2: it was caught between the
        // removal and the new file; 6: Wine could not tell the new file's
        // identity in that moment. Either way the run stops.
        EXPECT_TRUE(status == 32 || status == 2 || status == 6) << "round " << rounds << ": status " << status;
        char report[64];
        std::snprintf(report, sizeof report, "Runtime error %03d at 0008:0004.\r\n", status);
        EXPECT_EQ(read_file(s.root + "/out"), progress_lines(three) + report) << "round " << rounds;
        EXPECT_EQ(after, (Tree{{"P.FON", book}, {"QUORVANE.TMP", others}})) << "round " << rounds;
    }
    for (const auto& [status, count] : endings) std::printf("  %d x status %d\n", count, status);
    std::printf("another's file the moment the run closed its own: %d rounds, taken for the run's %d\n", rounds, taken);
}

// What Wine keeps of a Windows file on the host, and what the converted
// phonebook must keep of it. Wine holds a file's access list as the host's
// permission bits: its owner's entry as the owner's bits (and the group's,
// which Wine sets to the owner's whenever it is given an access list, and
// an execute bit with every read: Wine's own rounding), Everyone's as the
// others'; its hidden and system marks in the attribute user.DOSATTRIB;
// read-only as a file that nobody may write. An owner-only phonebook must
// not come out readable by others (1.3.0 made the new file with the
// folder's default access, under the wineserver's umask: readable by
// Everyone), one widened to Everyone's reading must stay so, and one that
// Everyone may write too (1.3.0: read-only for them); the marks are kept; a
// read-only phonebook, and one that another program has open to write, are
// refused and left as they are.
TEST(Tool, WindowsKeepsWhatWineModelsOfAPhonebook) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        mode_t mode;
        const char* marks; // user.DOSATTRIB, or nullptr
        bool held;         // another program has it open to write
        int status;
        mode_t kept; // the owner's and the others' read and write bits after the run
    };
    // clang-format off
    const Case cases[] = {
        {"owner-only", 0600, nullptr, false, 0, 0600},
        {"widened: Everyone may read", 0644, nullptr, false, 0, 0604},
        {"Everyone may write", 0666, nullptr, false, 0, 0606},
        {"hidden", 0644, "0x2", false, 0, 0604},
        {"system", 0644, "0x4", false, 0, 0604},
        {"hidden and system, owner-only", 0600, "0x6", false, 0, 0600},
        {"read-only", 0444, nullptr, false, 1, 0404},
        {"open in another program to write it", 0644, nullptr, true, 1, 0604},
    };
    // clang-format on
    int kept = 0;
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", book}});
        const std::string path = s.tree + "/P.FON";
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.what;
        bool marked =
            c.marks == nullptr || setxattr(path.c_str(), "user.DOSATTRIB", c.marks, std::strlen(c.marks), 0) == 0;
        ASSERT_TRUE(marked) << c.what << ": the file system takes no user attributes";
        pid_t holder = c.held ? hold_phonebook(s, "3000", writes) : -1;
        Outcome o = s.run({"P.FON"});
        if (holder > 0) wait_for(holder);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.status == 0 ? progress_lines(three) : fatal_report("Could not open phonebook")) << c.what;
        EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", c.status == 0 ? upgraded(book) : book}})) << c.what;
        mode_t bits = status_of(path).st_mode & 0606;
        EXPECT_EQ(bits, c.kept) << c.what << ": the owner's and the others' bits are " << std::oct << bits;
        std::string marks = attribute_of(path, "user.DOSATTRIB");
        unsigned long want = c.marks == nullptr ? 0 : std::strtoul(c.marks, nullptr, 16);
        unsigned long have = marks == "<none>" ? 0 : std::strtoul(marks.c_str(), nullptr, 16) & 0x6;
        EXPECT_EQ(have, want) << c.what << ": user.DOSATTRIB " << marks;
        kept += bits == c.kept && have == want && o.status == c.status;
    }
    std::printf("what Wine models of a phonebook: %d of %zu cases kept\n", kept, std::size(cases));
}

// The words that run `command` with Wine's trace channels `channels` on,
// the trace into `trace`: the words before a command that Scratch runs.
std::vector<std::string> with_wine_trace(const std::string& channels, const std::string& trace) {
    return {"sh", "-c", "WINEDEBUG=" + channels + " exec \"$@\" 2> '" + trace + "'", "sh"};
}

// The last part of `path`, and whether the rest is `directory` (or a path
// that ends in it: Wine names a host file through its drive's link too).
std::string name_in(const std::string& path, const std::string& directory, bool* inside) {
    std::size_t slash = path.rfind('/');
    std::string rest = slash == std::string::npos ? "" : path.substr(0, slash);
    *inside = rest.size() >= directory.size() &&
              rest.compare(rest.size() - directory.size(), std::string::npos, directory) == 0;
    return path.substr(slash + 1);
}

// An strace line read as what it did to a file of `directory` (the real
// path of the phonebook's folder): "fsync NAME" ("fsync ." for the folder
// itself), "rename FROM TO", "unlink NAME"; "" for anything else. strace -y
// names each descriptor's file, whichever process opened it: under Wine the
// program flushes, and the wineserver renames and deletes.
std::string host_event(const std::string& line, const std::string& directory) {
    std::size_t open_paren = line.find('(');
    if (open_paren == std::string::npos || line.find(" = 0") == std::string::npos) return "";
    std::size_t name_from = line.find_first_not_of("0123456789 ");
    std::string call = line.substr(name_from, open_paren - name_from);
    std::vector<std::string> paths; // between quotes, or between < and > after a descriptor
    for (std::size_t at = open_paren; at < line.size();) {
        std::size_t from = line.find_first_of("\"<", at);
        if (from == std::string::npos) break;
        std::size_t to = line.find(line[from] == '"' ? '"' : '>', from + 1);
        if (to == std::string::npos) break;
        paths.push_back(line.substr(from + 1, to - from - 1));
        at = to + 1;
    }
    bool inside = false;
    if ((call == "fsync" || call == "fdatasync") && paths.size() == 1) {
        if (paths[0] == directory) return "fsync .";
        std::string name = name_in(paths[0], directory, &inside);
        return inside ? "fsync " + name : "";
    }
    if (call.rfind("rename", 0) == 0 && paths.size() >= 2) {
        bool both = false;
        std::string from = name_in(paths[paths.size() - 2], directory, &inside);
        std::string to = name_in(paths.back(), directory, &both);
        return inside && both ? "rename " + from + " " + to : "";
    }
    if (call.rfind("unlink", 0) == 0 && !paths.empty()) {
        std::string name = name_in(paths.back(), directory, &inside);
        return inside ? "unlink " + name : "";
    }
    return "";
}

// Under Wine, which names every host folder NTFS and whose renames no
// write-through puts on the host's disk, status 0 means converted and on the
// disk only if the run finishes by renames and flushes each renamed file and
// the folder on the host before the next step, as the Linux build does
// (Robustness.DurabilityOrder). The host's calls are those of the program
// and of the wineserver, which does the renames and deletions: the server is
// ended first, so that the traced run starts its own.
TEST(Tool, WindowsStatusZeroIsOnTheHostsDisk) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::string book = old_phonebook(three);
    Scratch s;
    s.put({{"P.FON", book}});
    const std::string wine = tool_command().front();
    const std::string server = wine.substr(0, wine.rfind('/') + 1) + "wineserver";
    std::system(("'" + server + "' -k 2>/dev/null").c_str());
    Outcome o =
        s.run({"P.FON"}, "",
              {"strace", "-f", "-y", "-qq", "-e",
               "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat", "-o", s.root + "/trace"});
    ASSERT_EQ(o.status, 0);
    ASSERT_EQ(s.snapshot(), (Tree{{"P.FON", upgraded(book)}}));
    char real[PATH_MAX];
    ASSERT_NE(realpath(s.tree.c_str(), real), nullptr);
    std::vector<std::string> events;
    std::ifstream trace(s.root + "/trace");
    for (std::string line; std::getline(trace, line);)
        if (std::string e = host_event(line, real); !e.empty()) events.push_back(e);
    // clang-format off
    const std::vector<std::string> durable = {
        "fsync QUORVANE.TMP",
        "rename P.FON QUORVANE.BAK", "fsync QUORVANE.BAK", "fsync .",
        "rename QUORVANE.TMP P.FON", "fsync P.FON", "fsync .",
        "unlink QUORVANE.BAK", "fsync ."};
    // clang-format on
    EXPECT_EQ(events, durable);
    std::printf("wine durability order: %zu host calls on the folder, %s\n", events.size(),
                events == durable ? "each step flushed before the next" : "NOT as the Linux build's");
}

// Each move of the Windows build is written through (MOVEFILE_WRITE_THROUGH,
// 8): on Windows the moves are what makes the replacement durable, and
// nothing under Wine sees durability, but Wine's file trace shows each
// move's flags. The tool's own run finishes by renames under Wine; the
// finish in one step, a rename over the phonebook, is NTFS's, which Wine
// never names: os_layer_tests.exe (built beside booklift.exe by the test-
// windows preset) makes both finishes on real files.
TEST(Tool, WindowsEveryMoveIsWrittenThrough) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::vector<std::string> tool = tool_command();
    const std::string program = tool.back();
    std::vector<std::string> os_layer = tool;
    os_layer.back() = program.substr(0, program.rfind('/') + 1) + "tests/os_layer_tests.exe";
    ASSERT_EQ(access(os_layer.back().c_str(), R_OK), 0) << os_layer.back() << ": build the test-windows preset";
    struct Case {
        const char* what;
        std::vector<std::string> command, args;
        int moves, over; // how many moves at least, and of them over a file
    };
    // clang-format off
    const Case cases[] = {
        {"booklift.exe, by renames", tool, {"P.FON"}, 2, 0},
        {"os_layer_tests.exe, both finishes", os_layer, {"--gtest_filter=OsLayer.BothFinishesOnRealFiles"}, 3, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", old_phonebook(three)}});
        const std::string trace = s.root + "/trace";
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(wait_for(s.start_command(c.command, c.args, out, with_wine_trace("+file", trace))), 0) << c.what;
        close(out);
        int moves = 0, over = 0, through = 0;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            std::size_t at = line.find("trace:file:MoveFileWithProgressW (");
            if (at == std::string::npos) continue;
            // The flags are the last argument, in hexadecimal.
            std::size_t comma = line.rfind(',');
            unsigned long flags = std::strtoul(line.c_str() + comma + 1, nullptr, 16);
            ++moves;
            over += (flags & 1) != 0; // MOVEFILE_REPLACE_EXISTING
            through += (flags & 8) != 0;
            EXPECT_NE(flags & 8, 0u) << c.what << ": a move not written through: " << line.substr(at);
        }
        EXPECT_GE(moves, c.moves) << c.what;
        EXPECT_GE(over, c.over) << c.what;
        std::printf("moves written through (%s): %d of %d, %d over a file\n", c.what, through, moves, over);
    }
}

} // namespace

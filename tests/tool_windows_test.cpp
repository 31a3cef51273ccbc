// The end-to-end cases of the Windows build alone, run under Wine from the
// Linux tests: a phonebook that another program holds, with hold_open.exe
// beside booklift.exe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// Another program that holds the tree's P.FON open for `milliseconds`, as a
// virus scanner does (hold_open.exe, beside booklift.exe): started, and
// returned once it holds the file; wait_for() its pid when done.
pid_t hold_phonebook(const Scratch& s, const char* milliseconds) {
    std::vector<std::string> holder = tool_command();
    std::string& program = holder.back();
    program = program.substr(0, program.rfind('/') + 1) + "hold_open.exe";
    int ends[2];
    if (pipe(ends) != 0) return -1;
    pid_t looker = s.start_command(holder, {"P.FON", milliseconds}, ends[1]);
    close(ends[1]);
    char held[5] = {};
    bool holds = read(ends[0], held, 4) == 4 && std::string(held) == "held";
    close(ends[0]);
    EXPECT_TRUE(holds) << "hold_open.exe did not hold the phonebook";
    return looker;
}

// On Windows a file that another program has open, even only to look at it,
// cannot be replaced: a run about to wait for the directory looks at its
// phonebook for a moment, as a virus scanner may. The replacement waits for
// it to be let go, for a while; past that it fails, the phonebook old.
TEST(Tool, WindowsAPhonebookThatAnotherProgramLooksAt) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* milliseconds;
        int status;
        std::string out;
        Tree after;
    };
    // clang-format off
    const Case cases[] = {
        {"1000", 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"6000", 5, progress_lines(three) + "Runtime error 005 at 0008:0004.\r\n",
         {{"P.FON", book}, {"QUORVANE.TMP", upgraded(book)}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", book}});
        pid_t looker = hold_phonebook(s, c.milliseconds);
        Outcome o = s.run({"P.FON"});
        EXPECT_EQ(wait_for(looker), 0);
        EXPECT_EQ(o.status, c.status) << c.milliseconds << " ms";
        EXPECT_EQ(o.out, c.out) << c.milliseconds << " ms";
        EXPECT_EQ(s.snapshot(), c.after) << c.milliseconds << " ms";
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
    pid_t looker = hold_phonebook(s, "30000");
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
        pid_t looker = hold_phonebook(s, "2000");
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

} // namespace

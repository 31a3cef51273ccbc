// The end-to-end cases of the Windows build alone, run under Wine from the
// Linux tests: a phonebook that another program holds, with hold_open.exe
// beside booklift.exe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// On Windows a file that another program has open, even only to look at it,
// cannot be replaced: a run about to wait for the directory looks at its
// phonebook for a moment, as a virus scanner may. The replacement waits for
// it to be let go, for a while; past that it fails, the phonebook old.
TEST(Tool, WindowsAPhonebookThatAnotherProgramLooksAt) {
    if (!tool_is_windows()) GTEST_SKIP() << "for the Windows build";
    std::vector<std::string> holder = tool_command();
    std::string& program = holder.back();
    program = program.substr(0, program.rfind('/') + 1) + "hold_open.exe";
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
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pid_t looker = s.start_command(holder, {"P.FON", c.milliseconds}, ends[1]);
        close(ends[1]);
        char held[5] = {};
        ASSERT_EQ(read(ends[0], held, 4), 4);
        ASSERT_STREQ(held, "held");
        Outcome o = s.run({"P.FON"});
        EXPECT_EQ(wait_for(looker), 0);
        close(ends[0]);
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
    std::vector<std::string> holder = tool_command();
    std::string& program = holder.back();
    program = program.substr(0, program.rfind('/') + 1) + "hold_open.exe";
    const std::string book = old_phonebook(three), others = upgraded(old_phonebook({"Zed"}));
    Scratch s;
    s.put({{"P.FON", book}});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t looker = s.start_command(holder, {"P.FON", "30000"}, ends[1]);
    close(ends[1]);
    char held[5] = {};
    ASSERT_EQ(read(ends[0], held, 4), 4);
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
    close(ends[0]);
    EXPECT_EQ(wait_for(run), 32);
    EXPECT_EQ(read_file(s.root + "/out"), progress_lines(three) + "Runtime error 032 at 0008:0004.\r\n");
    EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", book}, {"QUORVANE.TMP", others}}));
}

} // namespace

// The built tool on real files in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

namespace {

const std::vector<std::string> three = {"Ann Archer", "Bob Brown", "Cy"};
const std::string usage =
    "Quorvane phonebook upgrade tool from 0.34,0.35,0.36,0.37 --=> 0.38\r\n\nSyntax: BOOKLIFT phonebook.fon\r\n";
const std::string refusal = "This is allready a 0.38 phonebook  /O to overwrite warning\r\n";

std::string with_version(std::string phonebook, const std::string& version) {
    std::string h = old_header(0, version);
    phonebook.replace(5, 6, h.substr(5, 6));
    return phonebook;
}

TEST(Tool, Cases) {
    const std::string book = old_phonebook(three);
    const std::string marked = with_version(book, "0.38\xE1");
    const std::string almost = with_version(book, "0.38");
    const std::string empty = old_phonebook({});
    const std::string tailed = old_phonebook(three, "trailing bytes");
    std::string overcounted = book;
    overcounted[42] = 4;
    std::string header_only = old_header(65535);
    // Every counted text claims 255 characters; the name's line runs on to
    // the end of its entry.
    std::string long_texts = old_phonebook({"x"});
    for (std::size_t at : {0u, 31u, 64u, 76u, 106u, 147u, 190u, 199u}) long_texts[55 + at] = '\xFF';
    std::string long_name_line = long_texts.substr(56, 233) + "\r\n";
    // Control bytes and the DOS end-of-file mark are just bytes of a name.
    const std::vector<std::string> odd = {std::string("a\x1A" "b\0c", 5), "\r\n\t\x07", "\x1A"};
    std::string odd_names = old_phonebook(odd);

    struct Case {
        const char* what;
        Tree before;
        std::vector<std::string> args;
        std::string cwd;
        int status;
        std::string out;
        Tree after;
    };
    const Case cases[] = {
        {"no arguments", {{"P.FON", book}}, {}, "", 0, usage, {{"P.FON", book}}},
        {"three entries", {{"P.FON", book}}, {"P.FON"}, "", 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"no entries", {{"P.FON", empty}}, {"P.FON"}, "", 0, "", {{"P.FON", upgraded(empty)}}},
        {"bytes after the last entry are dropped", {{"P.FON", tailed}}, {"P.FON"}, "", 0, progress_lines(three),
         {{"P.FON", upgraded(book)}}},
        {"empty file", {{"P.FON", ""}}, {"P.FON"}, "", 1, fatal_report("Error in start of phonebook"),
         {{"P.FON", ""}}},
        {"1-byte file", {{"P.FON", "\x01"}}, {"P.FON"}, "", 1, fatal_report("Error in start of phonebook"),
         {{"P.FON", "\x01"}}},
        {"a header counting 65,535 entries and none", {{"P.FON", header_only}}, {"P.FON"}, "", 1,
         fatal_report("Error in phonebook, maybe wrong version"), {{"P.FON", header_only}, {"QUORVANE.TMP", ""}}},
        {"every text length 255", {{"P.FON", long_texts}}, {"P.FON"}, "", 0, long_name_line,
         {{"P.FON", upgraded(long_texts)}}},
        {"names with control bytes", {{"P.FON", odd_names}}, {"P.FON"}, "", 0, progress_lines(odd),
         {{"P.FON", upgraded(odd_names)}}},
        {"54-byte file", {{"P.FON", book.substr(0, 54)}}, {"P.FON"}, "", 1,
         fatal_report("Error in start of phonebook"), {{"P.FON", book.substr(0, 54)}}},
        {"more entries counted than present", {{"P.FON", overcounted}}, {"P.FON"}, "", 1,
         progress_lines(three) + fatal_report("Error in phonebook, maybe wrong version"),
         // The converted records never left the temporary file's buffer.
         {{"P.FON", overcounted}, {"QUORVANE.TMP", ""}}},
        {"the 0.38 mark and no switch", {{"P.FON", marked}}, {"P.FON"}, "", 0, refusal, {{"P.FON", marked}}},
        {"the 0.38 mark and /o", {{"P.FON", marked}}, {"P.FON", "/o"}, "", 0, refusal, {{"P.FON", marked}}},
        {"the 0.38 mark and /O x", {{"P.FON", marked}}, {"P.FON", "/O x"}, "", 0, refusal, {{"P.FON", marked}}},
        {"the 0.38 mark and /O", {{"P.FON", marked}}, {"P.FON", "/O"}, "", 0, progress_lines(three),
         {{"P.FON", upgraded(marked)}}},
        {"0.38 without its last byte is old", {{"P.FON", almost}}, {"P.FON"}, "", 0, progress_lines(three),
         {{"P.FON", upgraded(almost)}}},
        {"a switch on an old file is ignored", {{"P.FON", book}}, {"P.FON", "/X", "more"}, "", 0,
         progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"/O first is a path", {{"P.FON", marked}}, {"/O", "P.FON"}, "", 1, fatal_report("Could not open phonebook"),
         {{"P.FON", marked}}},
        {"missing phonebook", {{"P.FON", book}}, {"Q.FON"}, "", 1, fatal_report("Could not open phonebook"),
         {{"P.FON", book}}},
        {"an old temporary file is overwritten", {{"P.FON", book}, {"QUORVANE.TMP", std::string(5000, 'x')}},
         {"P.FON"}, "", 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"the phonebook in another directory", {{"a/b/P.FON", book}, {"w/keep", "k"}}, {"../a/b/P.FON"}, "w", 0,
         progress_lines(three), {{"a/b/P.FON", upgraded(book)}, {"w/keep", "k"}}},
        {"a path with blanks and letters beyond ASCII", {{"my books/Z\xC3\xBCrich.FON", book}},
         {"my books/Z\xC3\xBCrich.FON"}, "", 0, progress_lines(three), {{"my books/Z\xC3\xBCrich.FON", upgraded(book)}}},
        {"the temporary file as phonebook", {{"QUORVANE.TMP", book}}, {"QUORVANE.TMP"}, "", 1,
         fatal_report("Could not create temporary file"), {{"QUORVANE.TMP", book}}},
    };
    for (const Case& c : cases) {
        Scratch s;
        s.put(c.before);
        Outcome o = s.run(c.args, c.cwd);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
    }
}

TEST(Tool, AConvertedPhonebookIsRefusedASecondTime) {
    Scratch s;
    std::string book = old_phonebook(three);
    s.put({{"P.FON", book}});
    ASSERT_EQ(s.run({"P.FON"}).status, 0);
    std::string once = upgraded(book);
    ASSERT_EQ(read_file(s.tree + "/P.FON"), once);
    EXPECT_EQ(once.substr(5, 6), std::string("\x05" "0.38\xE1"));
    Outcome again = s.run({"P.FON"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, refusal);
    EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", once}}));
}

TEST(Tool, ThingsThatAreNoRegularFileAreRefusedAndLeftAlone) {
    Scratch s;
    mkdir((s.tree + "/DIR.FON").c_str(), 0755);
    ASSERT_EQ(mkfifo((s.tree + "/PIPE.FON").c_str(), 0644), 0);
    for (const char* path : {"DIR.FON", "PIPE.FON", "/dev/null", "."}) {
        Outcome o = s.run({path});
        EXPECT_EQ(o.status, 1) << path;
        EXPECT_EQ(o.out, fatal_report("Could not open phonebook")) << path;
    }
    struct stat st;
    EXPECT_EQ(lstat((s.tree + "/PIPE.FON").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lstat((s.tree + "/DIR.FON").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(s.snapshot(), (Tree{{"PIPE.FON", "<not a regular file>"}}));
}

TEST(Tool, ARefusedPhonebookIsReportedAndUntouched) {
    Scratch s;
    std::string book = old_phonebook(three);
    s.put({{"P.FON", book}});
    std::string path = s.tree + "/P.FON";
    chmod(path.c_str(), 0444);
    chmod(s.tree.c_str(), 0777); // the directory would let it replace the file
    // Root may write any file; the refusal needs a user bound by the bits.
    // Under Wine the tool itself refuses the read-only file, for any user.
    bool root = geteuid() == 0 && !tool_is_windows();
    if (!root && !tool_is_windows()) {
        ASSERT_NE(access(path.c_str(), W_OK), 0) << "the file must really be read-only for this user";
    }
    Outcome o = s.run({"P.FON"}, "", root ? unprivileged : std::vector<std::string>{});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, fatal_report("Could not open phonebook"));
    EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", book}}));
    if (root) {
        // The same run as root opens it: the refusal above came from the user's rights.
        EXPECT_EQ(s.run({"P.FON"}).status, 0);
    }
}

TEST(Tool, TheUpgradedPhonebookKeepsItsPermissionBitsAndOwner) {
    if (tool_is_windows()) GTEST_SKIP() << "Windows files have attributes, not POSIX permission bits and owners";
    // Only root may give a file away; others keep their own files anyway.
    uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    gid_t group = geteuid() == 0 ? 65534 : getegid();
    for (mode_t mode : {0600u, 0640u, 0664u, 0604u}) {
        Scratch s;
        s.put({{"P.FON", old_phonebook(three)}});
        std::string path = s.tree + "/P.FON";
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(s.run({"P.FON"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
    }
}

TEST(Tool, FailingStandardOutputStopsTheRunBeforeTheReplacement) {
    struct Case {
        const char* what;
        int status;
    };
    for (Case c : {Case{"/dev/full", 101}, Case{"a closed pipe", 109}}) {
        Scratch s;
        std::string book = old_phonebook(three);
        s.put({{"P.FON", book}});
        int out = -1;
        if (c.status == 101) {
            out = open("/dev/full", O_WRONLY);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            close(ends[0]);
            out = ends[1];
        }
        ASSERT_GE(out, 0);
        int status = wait_for(s.start({"P.FON"}, out));
        close(out);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(read_file(s.tree + "/P.FON"), book) << c.what;
    }
}

TEST(Tool, ClosedStandardOutputNeverLandsInThePhonebook) {
    // Run with standard output closed, the phonebook could be opened as
    // descriptor 1 and receive the report meant for the user.
    std::string book = old_phonebook(three);
    std::string overcounted = book;
    overcounted[42] = 4;
    struct Case {
        std::string old;
        int status; // the output fails as on the closed descriptor (6), or the fatal report's 1
    };
    for (const Case& c : {Case{book, 6}, Case{overcounted, 1}}) {
        Scratch s;
        s.put({{"P.FON", c.old}});
        EXPECT_EQ(wait_for(s.start({"P.FON"}, -1)), c.status);
        EXPECT_EQ(read_file(s.tree + "/P.FON"), c.old);
    }
}

TEST(Tool, ANonBlockingOutputIsWaitedFor) {
    std::vector<std::string> names = numbered_names(20000);
    Scratch s;
    std::string book = old_phonebook(names);
    s.put({{"P.FON", book}});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    pid_t pid = s.start({"P.FON"}, ends[1]);
    close(ends[1]);
    // Read slowly, so that the pipe is full when the tool writes.
    std::string out;
    char chunk[4096];
    usleep(100000);
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    close(ends[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_TRUE(out == progress_lines(names));
    EXPECT_TRUE(read_file(s.tree + "/P.FON") == upgraded(book));
}

TEST(Tool, AnInterruptEndsWith255AndLeavesThePhonebook) {
    Scratch s;
    std::string book = old_phonebook(numbered_names(65535));
    s.put({{"P.FON", book}});
    // Nobody reads the pipe, so the run stalls on its output, long before
    // its end; the temporary file shows that it has got that far.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t pid = s.start({"P.FON"}, ends[1]);
    close(ends[1]);
    struct stat st;
    for (int i = 0; i < 6000 && stat((s.tree + "/QUORVANE.TMP").c_str(), &st) != 0; ++i) usleep(10000);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_for(pid), 255);
    close(ends[0]);
    EXPECT_EQ(read_file(s.tree + "/P.FON"), book);
}

TEST(Tool, TheLargestPhonebook) {
    std::vector<std::string> names = numbered_names(65535);
    Scratch s;
    std::string book = old_phonebook(names);
    s.put({{"P.FON", book}});
    Outcome o = s.run({"P.FON"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out == progress_lines(names));
    std::string result = read_file(s.tree + "/P.FON");
    EXPECT_EQ(result.size(), 101u + 65535u * 247u);
    EXPECT_TRUE(result == upgraded(book));
}

} // namespace

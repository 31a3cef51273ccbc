// The built tool on real files in a scratch directory: the cases that every
// build meets, and those of the builds with a host file system of their own
// (Linux, Windows under Wine), each skipped with its reason where a build
// cannot meet it. The cases of one host alone are in tool_HOST_test.cpp, in
// the same binary: BOOKLIFT_TOOL names the build under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "phonebooks.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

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
    // A whole entry more than the header counts, as a file cut by hand or a
    // count written short leaves it: it is not read.
    const std::string one_more = old_phonebook(three, old_entry("Dee"));
    std::string overcounted = book;
    overcounted[42] = 4;
    std::string header_only = old_header(65535);
    // A run cut short leaves the header and the entries converted so far.
    std::string header_only_left = upgraded(old_header(0));
    header_only_left[42] = header_only_left[43] = '\xFF';
    std::string overcounted_left = upgraded(book);
    overcounted_left[42] = 4;
    // Every counted text claims 255 characters; the name's line runs on to
    // the end of its entry.
    std::string long_texts = old_phonebook({"x"});
    for (std::size_t at : {0u, 31u, 64u, 76u, 106u, 147u, 190u, 199u}) long_texts[55 + at] = '\xFF';
    std::string long_name_line = long_texts.substr(56, 233) + "\r\n";
    // Control bytes and the DOS end-of-file mark are just bytes of a name.
    // clang-format off
    const std::vector<std::string> odd = {std::string("a\x1A" "b\0c", 5), "\r\n\t\x07", "\x1A"};
    // clang-format on
    std::string odd_names = old_phonebook(odd);

    struct Case {
        const char* what;
        Tree before;
        std::vector<std::string> args;
        std::string cwd;
        int status;
        std::string out;
        Tree after;
        // DOS knows no ".." beyond its drive, no names beyond 8.3 and no
        // argument with a blank in it.
        bool dos_too = true;
    };
    // clang-format off
    const Case cases[] = {
        {"no arguments", {{"P.FON", book}}, {}, "", 0, usage, {{"P.FON", book}}},
        {"three entries", {{"P.FON", book}}, {"P.FON"}, "", 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"no entries", {{"P.FON", empty}}, {"P.FON"}, "", 0, "", {{"P.FON", upgraded(empty)}}},
        {"bytes after the last entry are dropped", {{"P.FON", tailed}}, {"P.FON"}, "", 0, progress_lines(three),
         {{"P.FON", upgraded(book)}}},
        {"a whole entry after the last one counted is dropped", {{"P.FON", one_more}}, {"P.FON"}, "", 0,
         progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"empty file", {{"P.FON", ""}}, {"P.FON"}, "", 1, fatal_report("Error in start of phonebook"),
         {{"P.FON", ""}}},
        {"1-byte file", {{"P.FON", "\x01"}}, {"P.FON"}, "", 1, fatal_report("Error in start of phonebook"),
         {{"P.FON", "\x01"}}},
        {"a header counting 65,535 entries and none", {{"P.FON", header_only}}, {"P.FON"}, "", 1,
         fatal_report("Error in phonebook, maybe wrong version"),
         {{"P.FON", header_only}, {"QUORVANE.TMP", header_only_left}}},
        {"every text length 255", {{"P.FON", long_texts}}, {"P.FON"}, "", 0, long_name_line,
         {{"P.FON", upgraded(long_texts)}}},
        {"names with control bytes", {{"P.FON", odd_names}}, {"P.FON"}, "", 0, progress_lines(odd),
         {{"P.FON", upgraded(odd_names)}}},
        {"54-byte file", {{"P.FON", book.substr(0, 54)}}, {"P.FON"}, "", 1,
         fatal_report("Error in start of phonebook"), {{"P.FON", book.substr(0, 54)}}},
        {"more entries counted than present", {{"P.FON", overcounted}}, {"P.FON"}, "", 1,
         progress_lines(three) + fatal_report("Error in phonebook, maybe wrong version"),
         {{"P.FON", overcounted}, {"QUORVANE.TMP", overcounted_left}}},
        {"the 0.38 mark and no switch", {{"P.FON", marked}}, {"P.FON"}, "", 0, refusal, {{"P.FON", marked}}},
        {"the 0.38 mark and /o", {{"P.FON", marked}}, {"P.FON", "/o"}, "", 0, refusal, {{"P.FON", marked}}},
        {"the 0.38 mark and /O x", {{"P.FON", marked}}, {"P.FON", "/O x"}, "", 0, refusal, {{"P.FON", marked}}, false},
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
        {"a leftover temporary file is replaced", {{"P.FON", book}, {"QUORVANE.TMP", std::string(5000, 'x')}},
         {"P.FON"}, "", 0, progress_lines(three), {{"P.FON", upgraded(book)}}},
        {"the phonebook in another directory", {{"a/b/P.FON", book}, {"w/keep", "k"}}, {"../a/b/P.FON"}, "w", 0,
         progress_lines(three), {{"a/b/P.FON", upgraded(book)}, {"w/keep", "k"}}, false},
        {"a path with blanks and letters beyond ASCII", {{"my books/Z\xC3\xBCrich.FON", book}},
         {"my books/Z\xC3\xBCrich.FON"}, "", 0, progress_lines(three), {{"my books/Z\xC3\xBCrich.FON", upgraded(book)}},
         false},
        {"the temporary file as phonebook", {{"QUORVANE.TMP", book}}, {"QUORVANE.TMP"}, "", 1,
         fatal_report("Could not create temporary file"), {{"QUORVANE.TMP", book}}},
        {"a cut finish's backup beside the phonebook", {{"P.FON", book}, {"QUORVANE.BAK", "old"},
         {"QUORVANE.TMP", "new"}}, {"P.FON"}, "", 1, fatal_report("Could not create temporary file"),
         {{"P.FON", book}, {"QUORVANE.BAK", "old"}, {"QUORVANE.TMP", "new"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        if (tool_is_dos() && !c.dos_too) continue;
        Scratch s;
        s.put(c.before);
        Outcome o = s.run(c.args, c.cwd);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
    }
}

// The bundled sample, with bytes left after its texts and over-long length
// bytes as real phonebooks have them, against its upgrade worked out by hand
// from the field tables (sample/PHONE.038.hex), on every build.
TEST(Tool, TheBundledSampleGivesItsHandCheckedBytes) {
    Scratch s;
    s.put({{"PHONE.FON", read_file(sample_file("PHONE.FON"))}});
    Outcome o = s.run({"PHONE.FON"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, progress_lines({"Midnight Express BBS", "Harbour Lights", "Ann's Board", "Zurich Node"}));
    EXPECT_EQ(first_difference(read_file(s.tree + "/PHONE.FON"), hex_file(sample_file("PHONE.038.hex"))), "");
}

TEST(Tool, AConvertedPhonebookIsRefusedASecondTime) {
    Scratch s;
    std::string book = old_phonebook(three);
    s.put({{"P.FON", book}});
    ASSERT_EQ(s.run({"P.FON"}).status, 0);
    std::string once = upgraded(book);
    ASSERT_EQ(read_file(s.tree + "/P.FON"), once);
    EXPECT_EQ(once.substr(5, 6), std::string({'\x05', '0', '.', '3', '8', '\xE1'}));
    Outcome again = s.run({"P.FON"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, refusal);
    EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", once}}));
}

// Leftovers of earlier runs beside the phonebook: a QUORVANE.TMP that is
// another name of some other file, or another user's, is never written
// through nor handed the phonebook; where it cannot be removed, nothing is
// touched.
TEST(Tool, LeftoversOfEarlierRunsAreNeverWrittenThrough) {
    if (tool_is_dos()) GTEST_SKIP() << "links, owners and modes are the host's; DOS sees none of them";
    const std::string book = old_phonebook(three);
    const uid_t other_user = 1234;
    // The unprivileged user's private phonebook, and a leftover of another
    // user's that the unprivileged one could write through, in a directory
    // with `mode`.
    auto put_others_leftover = [&](const Scratch& s, mode_t mode) {
        s.put({{"P.FON", book}, {"QUORVANE.TMP", "junk"}});
        give(s, "P.FON", 65534, 65534, 0600);
        give(s, "QUORVANE.TMP", other_user, other_user, 0666);
        chmod(s.tree.c_str(), mode);
    };
    const std::vector<std::string> none;
    // clang-format off
    run_surroundings({
        {"a leftover that is a hard link to another file", false, false,
         [&](const Scratch& s) {
             s.put({{"P.FON", book}, {"OTHER.TXT", "precious"}});
             ASSERT_EQ(link((s.tree + "/OTHER.TXT").c_str(), (s.tree + "/QUORVANE.TMP").c_str()), 0);
         },
         {"P.FON"}, Surrounding::apart, none, 0, progress_lines(three),
         {{"P.FON", upgraded(book)}, {"OTHER.TXT", "precious"}}, nothing},
        {"another user's leftover is not handed the phonebook", true, true,
         [&](const Scratch& s) { put_others_leftover(s, 0777); },
         {"P.FON"}, Surrounding::apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_uid, 65534u);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
         }},
        {"another user's leftover in a sticky directory cannot be removed", true, true,
         [&](const Scratch& s) { put_others_leftover(s, 01777); },
         {"P.FON"}, Surrounding::apart, unprivileged, 1, fatal_report("Could not create temporary file"),
         {{"P.FON", book}, {"QUORVANE.TMP", "junk"}}, nothing},
    });
    // clang-format on
}

// Output pointed at the tool's own files, as the shell opens them: into
// QUORVANE.TMP (which may be another run's, that run's phonebook once this
// one has waited for it) or into the phonebook, which would change with
// every line: refused before anything is written anywhere.
TEST(Tool, OutputIntoTheToolsOwnFilesIsRefusedWithoutAWord) {
    if (tool_is_dos()) GTEST_SKIP() << "redirections are the host's; DOS sees none of them";
    const std::string book = old_phonebook(three);
    auto put_book = [&](const Scratch& s) { s.put({{"P.FON", book}}); };
    const std::vector<std::string> none;
    // clang-format off
    run_surroundings({
        {"output into QUORVANE.TMP is refused without a word", false, false, put_book, {"P.FON"},
         Surrounding::into_temporary, none, 1, "", {{"P.FON", book}, {"QUORVANE.TMP", ""}}, nothing},
        {"output into the phonebook (1<>) is refused without a word", false, false, put_book, {"P.FON"},
         Surrounding::into_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
        {"output appended to the phonebook (>>) is refused without a word", false, false, put_book, {"P.FON"},
         Surrounding::appended_to_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
        {"output into the phonebook of a refusal is refused too", false, false, put_book, {"P.FON", "/O"},
         Surrounding::into_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
    });
    // clang-format on
}

// Symbolic links: the file at the end of a chain of them is upgraded where
// it lies, and the links stay; a link that leads nowhere, or round in a
// loop, is no phonebook.
TEST(Tool, APhonebookReachedThroughLinksIsUpgradedWhereItLies) {
    if (tool_is_dos()) GTEST_SKIP() << "links are the host's; DOS sees none of them";
    const std::string book = old_phonebook(three);
    const std::vector<std::string> none;
    // clang-format off
    run_surroundings({
        {"a chain of symbolic links: the file at its end is upgraded", false, false,
         [&](const Scratch& s) {
             s.put({{"data/P.FON", book}});
             ASSERT_EQ(symlink("data/L2", (s.tree + "/L1").c_str()), 0);
             ASSERT_EQ(symlink("P.FON", (s.tree + "/data/L2").c_str()), 0); // relative to its own directory
         },
         {"L1"}, Surrounding::apart, none, 0, progress_lines(three),
         {{"data/P.FON", upgraded(book)}, {"L1", "<not a regular file>"}, {"data/L2", "<not a regular file>"}},
         [](const Scratch& s) {
             EXPECT_EQ(link_of(s.tree + "/L1"), "data/L2");
             EXPECT_EQ(link_of(s.tree + "/data/L2"), "P.FON");
         }},
        {"a link that leads nowhere", false, false,
         [](const Scratch& s) { ASSERT_EQ(symlink("NOWHERE.FON", (s.tree + "/L").c_str()), 0); }, {"L"},
         Surrounding::apart, none, 1, fatal_report("Could not open phonebook"), {{"L", "<not a regular file>"}},
         nothing},
        {"a loop of links", false, false,
         [](const Scratch& s) {
             ASSERT_EQ(symlink("B", (s.tree + "/A").c_str()), 0);
             ASSERT_EQ(symlink("A", (s.tree + "/B").c_str()), 0);
         },
         {"A"}, Surrounding::apart, none, 1, fatal_report("Could not open phonebook"),
         {{"A", "<not a regular file>"}, {"B", "<not a regular file>"}}, nothing},
    });
    // clang-format on
}

TEST(Tool, ThingsThatAreNoRegularFileAreRefusedAndLeftAlone) {
    Scratch s;
    mkdir((s.tree + "/DIR.FON").c_str(), 0755);
    // DOS sees no host device, and DOSBox would hang on opening a pipe; its
    // own devices stand in for them.
    bool dos = tool_is_dos();
    if (!dos) {
        ASSERT_EQ(mkfifo((s.tree + "/PIPE.FON").c_str(), 0644), 0);
    }
    // clang-format off
    const std::vector<std::string> paths =
        dos ? std::vector<std::string>{"DIR.FON", ".", "NUL", "CON"}
            : std::vector<std::string>{"DIR.FON", "PIPE.FON", "/dev/null", "."};
    // clang-format on
    for (const std::string& path : paths) {
        Outcome o = s.run({path});
        EXPECT_EQ(o.status, 1) << path;
        EXPECT_EQ(o.out, fatal_report("Could not open phonebook")) << path;
    }
    struct stat st;
    EXPECT_EQ(lstat((s.tree + "/DIR.FON").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (dos) {
        EXPECT_EQ(s.snapshot(), Tree{});
        return;
    }
    EXPECT_EQ(lstat((s.tree + "/PIPE.FON").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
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
    if (root && !tool_is_freedos()) {
        // The same run as root opens it: the refusal above came from the user's rights. (On
        // FreeDOS the file is read-only by its DOS attribute, for every user.)
        EXPECT_EQ(s.run({"P.FON"}).status, 0);
    }
}

TEST(Tool, FailingStandardOutputStopsTheRunBeforeTheReplacement) {
    if (tool_is_dos()) GTEST_SKIP() << "under DOSBox, DOS writes its output into a file of the emulator's";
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
    if (tool_is_dos()) GTEST_SKIP() << "DOS gives every program its standard handles";
    // Run with standard output closed, the phonebook could be opened as
    // descriptor 1 and receive the report meant for the user; with no
    // /dev/null to hold the descriptor (a minimal chroot or container), too.
    std::string book = old_phonebook(three);
    std::string overcounted = book;
    overcounted[42] = 4;
    struct Case {
        std::string old;
        int status; // the output fails as on the closed descriptor (6), or the fatal report's 1
    };
    const std::vector<std::string> without_dev_null = {"unshare", "--mount", "sh", "-c",
                                                       "mount -t tmpfs booklift-test /dev && exec \"$0\" \"$@\""};
    bool can_hide = geteuid() == 0 && !tool_is_windows() && std::system("unshare --mount true >/dev/null 2>&1") == 0;
    for (bool hidden : {false, true}) {
        if (hidden && !can_hide) continue;
        for (const Case& c : {Case{book, 6}, Case{overcounted, 1}}) {
            Scratch s;
            s.put({{"P.FON", c.old}});
            EXPECT_EQ(wait_for(s.start({"P.FON"}, -1, "", hidden ? without_dev_null : std::vector<std::string>{})),
                      c.status)
                << (hidden ? "without /dev/null" : "with /dev/null");
            EXPECT_EQ(read_file(s.tree + "/P.FON"), c.old) << (hidden ? "without /dev/null" : "with /dev/null");
        }
    }
}

TEST(Tool, ANonBlockingOutputIsWaitedFor) {
    if (tool_is_dos()) GTEST_SKIP() << "under DOSBox, DOS writes its output into a file of the emulator's";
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
    EXPECT_EQ(first_difference(read_file(s.tree + "/P.FON"), upgraded(book)), "");
}

// The system call that `pid` waits in, where Linux tells it; -1 otherwise.
long waiting_in(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// True when `pid` waits in flock. Its number is the one of the tool's own
// system-call table: the tests' own (under qemu-user too, which makes the
// host's call), or on x86 that of the other table, where tests and tool are
// one 64-bit and one 32-bit (Linux's arch/x86/entry/syscalls: 73 in the
// 64-bit table, 143 in the 32-bit one).
bool waits_in_flock(pid_t pid) {
    long number = waiting_in(pid);
#if defined(__x86_64__) || defined(__i386__)
    if (number == 73 || number == 143) return true;
#endif
    return number == SYS_flock;
}

// Waits until `pid` waits for the directory's lock. Where that cannot be
// seen (the Windows build waits inside Wine), allows it a while to get there.
void until_waiting_for_the_lock(pid_t pid) {
    if (tool_is_windows()) {
        usleep(2000000);
        return;
    }
    for (int i = 0; i < 1000 && !waits_in_flock(pid); ++i) usleep(10000);
    EXPECT_TRUE(waits_in_flock(pid)) << "the run is not waiting for the directory: it waits in system call "
                                     << waiting_in(pid);
}

TEST(Tool, RunsInOneDirectoryTakeTurns) {
    if (tool_is_dos()) GTEST_SKIP() << "DOS runs one program at a time and keeps no locks";
    // The first run is held mid-way: nobody reads its output yet.
    std::vector<std::string> many = numbered_names(65535);
    const std::string big = old_phonebook(many), small = old_phonebook(three);
    Scratch s;
    s.put({{"A.FON", big}, {"B.FON", small}});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t first = s.start({"A.FON"}, ends[1]);
    close(ends[1]);
    const std::string temporary = s.tree + "/QUORVANE.TMP";
    struct stat st;
    for (int i = 0; i < 6000 && stat(temporary.c_str(), &st) != 0; ++i) usleep(10000);
    ASSERT_EQ(stat(temporary.c_str(), &st), 0) << "the first run never got to its temporary file";
    const ino_t first_temporary = st.st_ino;

    // Three more in the same directory: on the same phonebook, on another
    // one, and one that the user interrupts while it waits.
    auto output_file = [&](const char* name) {
        return open((s.root + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    };
    int same_out = output_file("same"), other_out = output_file("other"), interrupted_out = output_file("stopped");
    pid_t same = s.start({"A.FON"}, same_out);
    pid_t other = s.start({"B.FON"}, other_out);
    pid_t interrupted = s.start({"B.FON"}, interrupted_out);
    for (pid_t p : {same, other, interrupted}) until_waiting_for_the_lock(p);
    EXPECT_TRUE(still_running(same) && still_running(other) && still_running(interrupted));
    EXPECT_EQ(read_file(s.tree + "/B.FON"), small) << "a waiting run touched its phonebook";
    EXPECT_EQ(stat(temporary.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, first_temporary) << "a waiting run touched the temporary file";
    kill(interrupted, SIGINT);
    EXPECT_EQ(wait_for(interrupted), 255);

    // Released, the first run ends; the others then run as if they had
    // started after it.
    std::string first_printed;
    char chunk[65536];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
        first_printed.append(chunk, static_cast<std::size_t>(n));
    close(ends[0]);
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(wait_for(same), 0);
    EXPECT_EQ(wait_for(other), 0);
    for (int fd : {same_out, other_out, interrupted_out}) close(fd);
    EXPECT_TRUE(first_printed == progress_lines(many));
    EXPECT_EQ(read_file(s.root + "/same"), refusal) << "the second run on A.FON found it converted";
    EXPECT_EQ(read_file(s.root + "/other"), progress_lines(three));
    EXPECT_EQ(read_file(s.root + "/stopped"), "");
    Tree after = s.snapshot();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(first_difference(after["A.FON"], upgraded(big)), "");
    EXPECT_EQ(first_difference(after["B.FON"], upgraded(small)), "");
}

// Output pointed at the temporary file of a run at work beside: appended to
// (>>), the second run is refused before it writes a byte; cut (>) by the
// shell before the second run even starts, the first run's file is no
// longer what it wrote, and it is never put in the phonebook's place.
TEST(Tool, OutputIntoALiveTemporaryFile) {
    if (tool_is_dos()) GTEST_SKIP() << "DOS runs one program at a time";
    const std::vector<std::string> many = numbered_names(65535);
    const std::string big = old_phonebook(many), small = old_phonebook(three);
    struct Case {
        const char* what;
        int flags; // how the shell opens the file
        int first_status;
        std::string first_report, p_after;
    };
    // clang-format off
    const Case cases[] = {
        {"appended to (>>)", O_WRONLY | O_APPEND, 0, "", upgraded(big)},
        {"cut (>)", O_WRONLY | O_TRUNC, 32, "Runtime error 032 at 0008:0006.\r\n", big},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", big}, {"Q.FON", small}});
        HeldRun first(s, "P.FON");
        int out = open((s.tree + "/QUORVANE.TMP").c_str(), c.flags);
        ASSERT_GE(out, 0) << c.what;
        EXPECT_EQ(wait_for(s.start({"Q.FON"}, out)), 1) << c.what;
        close(out);
        Outcome o = first.release();
        EXPECT_EQ(o.status, c.first_status) << c.what;
        EXPECT_TRUE(o.out == progress_lines(many) + c.first_report) << c.what;
        Tree after = s.snapshot();
        EXPECT_EQ(first_difference(after["P.FON"], c.p_after), "") << c.what;
        EXPECT_EQ(after["Q.FON"], small) << c.what;
    }
}

TEST(Tool, AnInterruptEndsWith255AndLeavesThePhonebook) {
    if (tool_is_dos()) GTEST_SKIP() << "DOSBox passes no Ctrl-C to int 23h; the OS double shows the ending";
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

// An XFS whose inode numbers lie beyond 2^32, as XFS gives them on a large
// disk (and NFS and SMB shares pass on theirs): 1.1 TB on a sparse image,
// about 65 MB of it written, in allocation groups of 513 GB, so that the
// third group's inode numbers begin past 2^32. XFS puts new directories in
// the groups in turn, and a directory's files in its own group: `directory`
// is the first directory made whose inode number is beyond 2^32, or empty if
// none could be had (the reason in `missing`). Needs root, mkfs.xfs and a
// loop device; unmounted at the end of its life.
struct LargeInodeFileSystem {
    std::string mount_point, directory, missing;
    bool mounted = false;
    explicit LargeInodeFileSystem(const Scratch& s) : mount_point(s.tree + "/xfs") {
        const std::string image = s.root + "/xfs.img";
        if (geteuid() != 0) {
            missing = "needs root, to mount a file system";
            return;
        }
        mkdir(mount_point.c_str(), 0755);
        mounted = std::system(("truncate -s 1100G '" + image + "' && mkfs.xfs -q -K -d agsize=513g -l size=64m '" +
                               image + "' && mount -o loop,inode64 '" + image + "' '" + mount_point + "'")
                                  .c_str()) == 0;
        if (!mounted) {
            missing = "needs mkfs.xfs (xfsprogs), XFS and a loop device";
            return;
        }
        for (int i = 0; i < 4 && directory.empty(); ++i) {
            std::string d = mount_point + "/d" + std::to_string(i);
            struct stat st {};
            if (mkdir(d.c_str(), 0755) == 0 && stat(d.c_str(), &st) == 0 && st.st_ino > 0xFFFFFFFFu)
                directory = "xfs/d" + std::to_string(i);
        }
        if (directory.empty()) missing = "XFS gave no inode number beyond 2^32";
    }
    ~LargeInodeFileSystem() {
        if (mounted) umount(mount_point.c_str());
    }
    LargeInodeFileSystem(const LargeInodeFileSystem&) = delete;
    LargeInodeFileSystem& operator=(const LargeInodeFileSystem&) = delete;
};

// Phonebooks with numbers that need more than 32 bits, as users have them:
// a time after 2038 (a clock set ahead, a file from a machine that was), a
// file over 4 GiB (here sparse: bytes after the last entry, which the
// conversion drops), an inode number beyond 2^32 (XFS, network shares). A
// 32-bit build without 64-bit file offsets, inode numbers and times refuses
// each with "Could not open phonebook", and from 2038 on every phonebook.
TEST(Tool, NumbersBeyond32BitsAreConverted) {
    if (tool_is_dos()) GTEST_SKIP() << "DOS has 32-bit file sizes, 2-second times from 1980 and no inode numbers";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        // Puts the phonebook in place and returns its path in the tree, or
        // "" with the reason in `missing`; a file system it mounts stays in
        // `mounted` until the case ends.
        std::function<std::string(const Scratch&, std::unique_ptr<LargeInodeFileSystem>&, std::string& missing)> put;
    };
    const Case cases[] = {
        {"a time after 2038",
         [&](const Scratch& s, std::unique_ptr<LargeInodeFileSystem>&, std::string&) {
             s.put({{"P.FON", book}});
             const timespec in_2040[2] = {{2208988800, 0}, {2208988800, 0}}; // 2040-01-01
             EXPECT_EQ(utimensat(AT_FDCWD, (s.tree + "/P.FON").c_str(), in_2040, 0), 0);
             EXPECT_EQ(utimensat(AT_FDCWD, s.tree.c_str(), in_2040, 0), 0);
             return std::string("P.FON");
         }},
        {"a file of 5 GiB",
         [&](const Scratch& s, std::unique_ptr<LargeInodeFileSystem>&, std::string&) {
             s.put({{"P.FON", book}});
             EXPECT_EQ(truncate((s.tree + "/P.FON").c_str(), off_t{5} << 30), 0);
             return std::string("P.FON");
         }},
        {"an inode number beyond 2^32",
         [&](const Scratch& s, std::unique_ptr<LargeInodeFileSystem>& mounted, std::string& missing) {
             mounted = std::make_unique<LargeInodeFileSystem>(s);
             missing = mounted->missing;
             if (mounted->directory.empty()) return std::string();
             s.put({{mounted->directory + "/P.FON", book}});
             return mounted->directory + "/P.FON";
         }},
    };
    int converted = 0;
    std::string left_out;
    for (const Case& c : cases) {
        Scratch s;
        std::unique_ptr<LargeInodeFileSystem> mounted;
        std::string missing;
        const std::string path = c.put(s, mounted, missing);
        if (path.empty()) {
            left_out += std::string("; left out: ") + c.what + " (" + missing + ")";
            continue;
        }
        Outcome o = s.run({path});
        EXPECT_EQ(o.status, 0) << c.what;
        EXPECT_EQ(o.out, progress_lines(three)) << c.what;
        // (A phonebook left as it was is not read whole: it may be 5 GiB.)
        struct stat st {};
        EXPECT_EQ(stat((s.tree + "/" + path).c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_size, static_cast<off_t>(upgraded(book).size())) << c.what;
        if (st.st_size == static_cast<off_t>(upgraded(book).size())) {
            EXPECT_EQ(first_difference(read_file(s.tree + "/" + path), upgraded(book)), "") << c.what;
        }
        converted += o.status == 0;
    }
    std::printf("numbers beyond 32 bits: %d of %zu cases converted%s\n", converted, std::size(cases), left_out.c_str());
}

// The largest phonebook, 65,535 realistic entries (bench/phonebooks.h: texts
// shorter than their fields, bytes after them, lengths that vary, a few
// length bytes over their field's capacity), converted by the build under
// test into the same bytes, and with the same lines, as by the Linux build
// of the tests on the same file (x86-64's, in CI), and as the fixtures'
// conversion: whatever the processor, byte order or system.
TEST(Tool, TheLargestPhonebook) {
    const std::string book = phonebooks::phonebook(65535, true);
    Scratch s, host;
    s.put({{"P.FON", book}});
    host.put({{"P.FON", book}});
    Outcome o = s.run({"P.FON"});
    Outcome l = host.run_linux_build({"P.FON"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(l.status, 0);
    EXPECT_TRUE(o.out == printed_names(book)) << "the lines differ from the names in the phonebook";
    EXPECT_TRUE(o.out == l.out) << "the lines differ from the Linux build's";
    std::string result = read_file(s.tree + "/P.FON");
    EXPECT_EQ(result.size(), 101u + 65535u * 247u);
    EXPECT_EQ(first_difference(result, upgraded(book)), "");
    EXPECT_EQ(first_difference(result, read_file(host.tree + "/P.FON")), "") << "against the Linux build's";
}

} // namespace

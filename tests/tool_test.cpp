// The built tool on real files in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

namespace {

const std::vector<std::string> three = {"Ann Archer", "Bob Brown", "Cy"};
const std::string usage =
    "Quorvane phonebook upgrade tool from 0.34,0.35,0.36,0.37 --=> 0.38\r\n\nSyntax: BOOKLIFT phonebook.fon\r\n";
const std::string refusal = refusal_line();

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

std::string link_of(const std::string& path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "<no link>" : std::string(target, static_cast<std::size_t>(n));
}

// A POSIX ACL as the kernel stores it: owner rw, user 1234 r, group r,
// mask r, others nothing.
std::string access_control_list() {
    std::string acl;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) acl += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        acl += static_cast<char>(tag & 0xFF);
        acl += static_cast<char>(tag >> 8);
        acl += static_cast<char>(permissions);
        acl += '\0';
        put32(id);
    };
    const std::uint32_t none = 0xFFFFFFFF;
    put32(2); // the format's version
    entry(0x01, 6, none);
    entry(0x02, 4, 1234);
    entry(0x04, 4, none);
    entry(0x10, 4, none);
    entry(0x20, 0, none);
    return acl;
}

std::string attribute_of(const std::string& path, const char* name) {
    char value[256];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// What people and other programs leave around a run: leftovers of earlier
// runs, links, output pointed at the tool's own files, other users' files
// and groups, file systems that keep no owners.
TEST(Tool, TheSurroundingsOfARun) {
    if (tool_is_dos()) GTEST_SKIP() << "links, owners, groups and redirections are the host's; DOS sees none of them";
    const std::string book = old_phonebook(three);
    const uid_t other_user = 1234;
    const gid_t shared_group = 1000;
    bool root = geteuid() == 0 && !tool_is_windows();
    // Where standard output goes: a file outside the tree, or one of the
    // tool's own files, opened as the shell would for `>`, `>>` or `1<>`.
    enum Output { apart, into_temporary, into_phonebook, appended_to_phonebook };
    struct Case {
        const char* what;
        bool posix_only; // needs POSIX owners, modes or tools; not for the Windows build
        bool needs_root; // gives files away, or runs the tool as another user
        std::function<void(const Scratch&)> setup;
        std::vector<std::string> args;
        Output output;
        std::vector<std::string> prefix;
        int status;
        std::string out;
        Tree after;
        std::function<void(const Scratch&)> check;
    };
    auto put_book = [&](const Scratch& s) { s.put({{"P.FON", book}}); };
    auto give = [](const Scratch& s, const char* name, uid_t uid, gid_t gid, mode_t mode) {
        std::string path = s.tree + "/" + name;
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    // The unprivileged user's private phonebook, and a leftover of another
    // user's that the unprivileged one could write through, in a directory
    // with `mode`.
    auto put_others_leftover = [&](const Scratch& s, mode_t mode) {
        s.put({{"P.FON", book}, {"QUORVANE.TMP", "junk"}});
        give(s, "P.FON", 65534, 65534, 0600);
        give(s, "QUORVANE.TMP", other_user, other_user, 0666);
        chmod(s.tree.c_str(), mode);
    };
    auto nothing = [](const Scratch&) {};
    const std::vector<std::string> none;
    std::vector<std::string> in_group = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--groups=" + std::to_string(shared_group)};
    const std::vector<std::string> no_owners = {"strace",
                                                "-f",
                                                "-qq",
                                                "-o",
                                                "/dev/null",
                                                "-e",
                                                "trace=fchown,fchmod",
                                                "-e",
                                                "inject=fchown,fchmod:error=ENOSYS"};
    // clang-format off
    const Case cases[] = {
        {"a leftover that is a hard link to another file", false, false,
         [&](const Scratch& s) {
             s.put({{"P.FON", book}, {"OTHER.TXT", "precious"}});
             ASSERT_EQ(link((s.tree + "/OTHER.TXT").c_str(), (s.tree + "/QUORVANE.TMP").c_str()), 0);
         },
         {"P.FON"}, apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}, {"OTHER.TXT", "precious"}},
         nothing},
        {"another user's leftover is not handed the phonebook", true, true,
         [&](const Scratch& s) { put_others_leftover(s, 0777); },
         {"P.FON"}, apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_uid, 65534u);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
         }},
        {"another user's leftover in a sticky directory cannot be removed", true, true,
         [&](const Scratch& s) { put_others_leftover(s, 01777); },
         {"P.FON"}, apart, unprivileged, 1, fatal_report("Could not create temporary file"),
         {{"P.FON", book}, {"QUORVANE.TMP", "junk"}}, nothing},
        // It may be another run's, which is that run's phonebook once this
        // one has waited for it.
        {"output into QUORVANE.TMP is refused without a word", false, false, put_book, {"P.FON"}, into_temporary,
         none, 1, "", {{"P.FON", book}, {"QUORVANE.TMP", ""}}, nothing},
        {"output into the phonebook (1<>) is refused without a word", false, false, put_book, {"P.FON"},
         into_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
        {"output appended to the phonebook (>>) is refused without a word", false, false, put_book, {"P.FON"},
         appended_to_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
        {"output into the phonebook of a refusal is refused too", false, false, put_book, {"P.FON", "/O"},
         into_phonebook, none, 1, "", {{"P.FON", book}}, nothing},
        {"a chain of symbolic links: the file at its end is upgraded", false, false,
         [&](const Scratch& s) {
             s.put({{"data/P.FON", book}});
             ASSERT_EQ(symlink("data/L2", (s.tree + "/L1").c_str()), 0);
             ASSERT_EQ(symlink("P.FON", (s.tree + "/data/L2").c_str()), 0); // relative to its own directory
         },
         {"L1"}, apart, none, 0, progress_lines(three),
         {{"data/P.FON", upgraded(book)}, {"L1", "<not a regular file>"}, {"data/L2", "<not a regular file>"}},
         [](const Scratch& s) {
             EXPECT_EQ(link_of(s.tree + "/L1"), "data/L2");
             EXPECT_EQ(link_of(s.tree + "/data/L2"), "P.FON");
         }},
        {"a link that leads nowhere", false, false,
         [](const Scratch& s) { ASSERT_EQ(symlink("NOWHERE.FON", (s.tree + "/L").c_str()), 0); }, {"L"}, apart,
         none, 1, fatal_report("Could not open phonebook"), {{"L", "<not a regular file>"}}, nothing},
        {"a loop of links", false, false,
         [](const Scratch& s) {
             ASSERT_EQ(symlink("B", (s.tree + "/A").c_str()), 0);
             ASSERT_EQ(symlink("A", (s.tree + "/B").c_str()), 0);
         },
         {"A"}, apart, none, 1, fatal_report("Could not open phonebook"),
         {{"A", "<not a regular file>"}, {"B", "<not a regular file>"}}, nothing},
        {"a member of the phonebook's group keeps the group", true, true,
         [&](const Scratch& s) {
             put_book(s);
             give(s, "P.FON", other_user, shared_group, 0664);
             chmod(s.tree.c_str(), 0777);
         },
         {"P.FON"}, apart, in_group, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_gid, shared_group);
             EXPECT_EQ(st.st_mode & 07777, 0664u);
         }},
        {"extended attributes and an ACL are kept", true, false,
         [&](const Scratch& s) {
             put_book(s);
             std::string path = s.tree + "/P.FON";
             ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
             const std::string acl = access_control_list();
             ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
         },
         {"P.FON"}, apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             std::string path = s.tree + "/P.FON";
             EXPECT_EQ(attribute_of(path, "user.note"), "kept");
             EXPECT_EQ(attribute_of(path, "system.posix_acl_access"), access_control_list());
             EXPECT_EQ(status_of(path).st_mode & 07777, 0640u) << "the ACL's mask stands for the group's bits";
         }},
        {"a file system that keeps no owners or bits says \"not implemented\"", true, false, put_book, {"P.FON"},
         apart, no_owners, 0, progress_lines(three), {{"P.FON", upgraded(book)}}, nothing},
    };
    // clang-format on
    bool strace = std::system("strace -V >/dev/null 2>&1") == 0;
    for (const Case& c : cases) {
        if (c.posix_only && tool_is_windows()) continue;
        if (c.needs_root && !root) continue;
        if (!c.prefix.empty() && c.prefix[0] == "strace" && !strace) continue;
        Scratch s;
        c.setup(s);
        std::string out_path = s.root + "/stdout";
        int out = -1;
        switch (c.output) {
        case apart: out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); break;
        case into_temporary: out = open((s.tree + "/QUORVANE.TMP").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); break;
        case into_phonebook: out = open((s.tree + "/P.FON").c_str(), O_RDWR); break;
        case appended_to_phonebook: out = open((s.tree + "/P.FON").c_str(), O_WRONLY | O_APPEND); break;
        }
        ASSERT_GE(out, 0) << c.what;
        int status = wait_for(s.start(c.args, out, "", c.prefix));
        // What the tool wrote, read back through the same open file (even
        // one whose name is gone).
        std::string printed;
        if (c.output == apart || c.output == into_temporary) {
            char chunk[4096];
            for (off_t at = 0;;) {
                ssize_t n = pread(out, chunk, sizeof chunk, at);
                if (n <= 0) break;
                printed.append(chunk, static_cast<std::size_t>(n));
                at += n;
            }
        }
        close(out);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(printed, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
        c.check(s);
    }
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

TEST(Tool, TheUpgradedPhonebookKeepsItsPermissionBitsAndOwner) {
    if (tool_is_dos()) GTEST_SKIP() << "DOS files have attributes, not POSIX permission bits and owners";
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

// Waits until `pid` waits for the directory's lock. Where that cannot be
// seen (the Windows build waits inside Wine), allows it a while to get there.
void until_waiting_for_the_lock(pid_t pid) {
    if (tool_is_windows()) {
        usleep(2000000);
        return;
    }
    for (int i = 0; i < 1000 && waiting_in(pid) != SYS_flock; ++i) usleep(10000);
    EXPECT_EQ(waiting_in(pid), SYS_flock) << "the run is not waiting for the directory";
}

bool still_running(pid_t pid) {
    int wstatus;
    return waitpid(pid, &wstatus, WNOHANG) == 0;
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

// A run on `phonebook` held mid-way: nobody reads its output yet, so it
// stalls with its temporary file half written; the constructor returns once
// the file has its first bytes. release() lets it end.
struct HeldRun {
    const Scratch& s;
    pid_t pid = -1;
    int reader = -1;
    HeldRun(const Scratch& scratch, const std::string& phonebook, const std::string& directory = "") : s(scratch) {
        int ends[2];
        if (pipe(ends) != 0) return;
        reader = ends[0];
        pid = s.start({phonebook}, ends[1]);
        close(ends[1]);
        struct stat st;
        std::string temporary = s.tree + "/" + directory + "QUORVANE.TMP";
        for (int i = 0; i < 6000 && (stat(temporary.c_str(), &st) != 0 || st.st_size == 0); ++i) usleep(10000);
    }
    Outcome release() {
        std::string printed;
        char chunk[65536];
        for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
            printed.append(chunk, static_cast<std::size_t>(n));
        close(reader);
        return {wait_for(pid), printed};
    }
};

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

// A directory replaced by another under its path while a run works in it
// (a restore, a sync tool): the run goes on in the directory it holds, and
// the new one is left alone.
TEST(Tool, ADirectoryReplacedDuringARun) {
    if (tool_is_dos() || tool_is_windows()) GTEST_SKIP() << "the Linux build works in the directory it holds";
    const std::vector<std::string> many = numbered_names(65535);
    const std::string big = old_phonebook(many), other = old_phonebook(three);
    Scratch s;
    s.put({{"d/P.FON", big}});
    HeldRun run(s, "d/P.FON", "d/");
    ASSERT_EQ(rename((s.tree + "/d").c_str(), (s.tree + "/d.old").c_str()), 0);
    s.put({{"d/P.FON", other}, {"d/QUORVANE.TMP", "a file of the new directory's"}});
    Outcome o = run.release();
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out == progress_lines(many));
    Tree after = s.snapshot();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(first_difference(after["d.old/P.FON"], upgraded(big)), "");
    EXPECT_EQ(after["d/P.FON"], other);
    EXPECT_EQ(after["d/QUORVANE.TMP"], "a file of the new directory's");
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

// Paths, drives and leftovers as DOS has them, each compared, where the
// behaviour is the same, with the Linux build on the same files by the
// same path in host form. Drive D: is the tree's directory D.
TEST(Tool, DosPathsDrivesAndLeftovers) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        Tree before;
        std::vector<std::string> args, linux_args; // no linux_args: DOS's own behaviour
        int status;
        std::string out;
        Tree after;
    };
    // clang-format off
    const Case cases[] = {
        {"a phonebook in a subdirectory", {{"SUB/P.FON", book}}, {"SUB\\P.FON"}, {"SUB/P.FON"}, 0,
         progress_lines(three), {{"SUB/P.FON", upgraded(book)}}},
        {"a phonebook on another drive", {{"D/P.FON", book}}, {"D:\\P.FON"}, {"D/P.FON"}, 0, progress_lines(three),
         {{"D/P.FON", upgraded(book)}}},
        {"a phonebook in a subdirectory of another drive", {{"D/SUB/P.FON", book}}, {"D:\\SUB\\P.FON"},
         {"D/SUB/P.FON"}, 0, progress_lines(three), {{"D/SUB/P.FON", upgraded(book)}}},
        {"a phonebook in another drive's current directory", {{"D/P.FON", book}}, {"D:P.FON"}, {"D/P.FON"}, 0,
         progress_lines(three), {{"D/P.FON", upgraded(book)}}},
        {"a missing directory", {{"P.FON", book}}, {"NODIR\\P.FON"}, {"NODIR/P.FON"}, 1,
         fatal_report("Could not open phonebook"), {{"P.FON", book}}},
        // A finish cut short left the old phonebook under this name: nothing
        // is touched until the user has seen to it.
        {"a leftover QUORVANE.BAK", {{"P.FON", book}, {"QUORVANE.BAK", "old"}}, {"P.FON"}, {}, 1,
         fatal_report("Could not create temporary file"), {{"P.FON", book}, {"QUORVANE.BAK", "old"}}},
        {"a leftover QUORVANE.BAK beside a phonebook in a subdirectory",
         {{"SUB/P.FON", book}, {"SUB/QUORVANE.BAK", "old"}}, {"SUB\\P.FON"}, {}, 1,
         fatal_report("Could not create temporary file"), {{"SUB/P.FON", book}, {"SUB/QUORVANE.BAK", "old"}}},
        {"a QUORVANE.BAK in another directory than the phonebook's", {{"SUB/P.FON", book}, {"QUORVANE.BAK", "old"}},
         {"SUB\\P.FON"}, {}, 0, progress_lines(three), {{"SUB/P.FON", upgraded(book)}, {"QUORVANE.BAK", "old"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        mkdir((s.tree + "/D").c_str(), 0755);
        s.put(c.before);
        setenv("BOOKLIFT_DOS_D", (s.tree + "/D").c_str(), 1);
        Outcome o = s.run(c.args);
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
        if (c.linux_args.empty()) continue;
        Scratch host;
        mkdir((host.tree + "/D").c_str(), 0755);
        host.put(c.before);
        Outcome l = host.run_linux_build(c.linux_args);
        EXPECT_EQ(o.status, l.status) << c.what << ": the Linux build";
        EXPECT_EQ(o.out, l.out) << c.what << ": the Linux build";
        EXPECT_EQ(s.snapshot(), host.snapshot()) << c.what << ": the Linux build";
    }
}

TEST(Tool, DosOnAFullDisk) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    if (tool_is_freedos()) GTEST_SKIP() << "a full host folder is DOSBox's case; FreeDOS fills its own disk";
    // Drive D: a file system with room for the phonebook but not for its
    // converted copy, and one that is full. Under DOSBox every write
    // succeeds, and the failure shows only as a temporary file shorter than
    // what was written (101 at 0008:0006); on DOS itself, as the write that
    // ran short (a fatal report). The phonebook is untouched either way.
    const std::string book = old_phonebook(numbered_names(100));
    for (bool full : {false, true}) {
        Scratch s;
        std::string d = s.tree + "/D";
        mkdir(d.c_str(), 0755);
        if (geteuid() != 0 || mount("booklift-test", d.c_str(), "tmpfs", 0, "size=48k") != 0)
            GTEST_SKIP() << "cannot mount a file system here (needs root)";
        write_file(d + "/P.FON", book);
        if (full) write_file(d + "/FILL.DAT", std::string(24 * 1024, 'f'));
        setenv("BOOKLIFT_DOS_D", d.c_str(), 1);
        Outcome o = s.run({"D:\\P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_TRUE(o.status == 101 || o.status == 1) << o.status;
        EXPECT_EQ(read_file(d + "/P.FON"), book) << (full ? "a full disk" : "no room for the copy");
        umount(d.c_str());
    }
}

// What a shell command prints, and its status.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
        pclose(f);
    }
    return out;
}

// A FAT disk image of `kib` KiB with the files of `files` on it, made by
// cmake/fat-disk; returns what mtools' -i takes for it, quoted.
std::string fat_image(const Scratch& s, const std::string& image, unsigned kib, const Tree& files) {
    std::string dir = s.root + "/on-disk";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    for (const auto& [name, bytes] : files) write_file(dir + "/" + name, bytes);
    EXPECT_EQ(
        std::system(("'" + fat_disk() + "' make '" + image + "' " + std::to_string(kib) + " '" + dir + "'").c_str()),
        0);
    return "'" + output_of("'" + fat_disk() + "' at '" + image + "'") + "'";
}

bool have_fat_tools() { return std::system("command -v mkfs.fat mcopy mattrib mtype fsck.fat >/dev/null 2>&1") == 0; }

// DOS attributes on a real FAT file system (a disk image that DOSBox mounts
// with its own FAT driver, or FreeDOS's own disk), made and read with
// mtools: a read-only phonebook is refused, though the driver would let it
// be written, and the hidden and system marks stay with the converted file.
TEST(Tool, DosAttributesOnAFatDisk) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        const char* marks; // given with mattrib
        int status;
        std::string out, after, attributes; // the attributes as mattrib shows them
    };
    // clang-format off
    const Case cases[] = {
        {"read-only", "+r", 1, fatal_report("Could not open phonebook"), book, "  A    R     ::/P.FON"},
        {"hidden and system", "+h +s", 0, progress_lines(three), upgraded(book), "  A  SH      ::/P.FON"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        std::string image = s.root + "/d.img";
        // FAT16: DOSBox's driver mounts no FAT12 hard disk.
        std::string disk = " -i " + fat_image(s, image, 20000, {{"P.FON", book}}) + " ";
        ASSERT_EQ(std::system(("mattrib" + disk + c.marks + " ::P.FON").c_str()), 0);
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        Outcome o = s.run({"D:P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(first_difference(output_of("mtype" + disk + "::P.FON"), c.after), "") << c.what;
        EXPECT_EQ(output_of("mattrib" + disk + "::P.FON"), c.attributes + "\n") << c.what;
        EXPECT_EQ(output_of("mdir -a -b" + disk + "::"), "::/P.FON\n") << c.what << ": nothing else is left";
        EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0) << c.what;
    }
}

// A full FAT disk, as DOS itself has it: the write that runs short fails at
// once ("Could not write header" or "entry"), and the phonebook is left
// whole and the file system sound, whether no cluster, one or a few are free.
TEST(Tool, DosOnAFullFatDisk) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS (a full host folder is DOSBox's case)";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string book = old_phonebook(numbered_names(100));
    for (unsigned free_clusters : {0u, 1u, 3u}) {
        Scratch s;
        std::string image = s.root + "/d.img";
        std::string disk = " -i " + fat_image(s, image, 1024, {{"P.FON", book}}) + " ";
        // Fill the disk up to `free_clusters` clusters.
        unsigned long free_bytes = std::stoul(output_of("mdir" + disk + ":: | sed -n 's/ bytes free//p' | tr -dc 0-9"));
        unsigned long cluster =
            std::stoul(output_of("minfo" + disk + ":: | sed -n 's/^cluster size: \\([0-9]*\\) sectors/\\1/p'")) * 512;
        ASSERT_GE(free_bytes, free_clusters * cluster + 2 * cluster);
        write_file(s.root + "/FILL.DAT", std::string(free_bytes - free_clusters * cluster, 'f'));
        ASSERT_EQ(std::system(("mcopy" + disk + "'" + s.root + "/FILL.DAT' ::FILL.DAT").c_str()), 0);
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        Outcome o = s.run({"D:P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        std::string where = std::to_string(free_clusters) + " clusters free";
        EXPECT_EQ(o.status, 1) << where;
        bool reported = o.out.find(fatal_report("Could not write header")) != std::string::npos ||
                        o.out.find(fatal_report("Could not write entry")) != std::string::npos;
        EXPECT_TRUE(reported) << where << ": " << o.out.substr(o.out.size() > 80 ? o.out.size() - 80 : 0);
        EXPECT_EQ(first_difference(output_of("mtype" + disk + "::P.FON"), book), "") << where;
        EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0) << where;
    }
}

// Power cuts on FAT: QEMU killed (a faithful power cut: the disk image holds
// just what the kernel had written) at moments spread over a 65,535-entry
// upgrade, and at moments of its finish, from when the temporary file's full
// size is on the disk. Afterwards the phonebook's name holds a whole old or
// converted phonebook, or, where the cut fell between the finish's renames,
// exactly what README.TXT tells the user to look for: the name missing,
// QUORVANE.BAK the old phonebook and QUORVANE.TMP the converted one.
// BOOKLIFT_POWER_CUTS sets how many of each kind (CI runs a few).
TEST(Tool, FreeDosPowerCuts) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const char* wanted = std::getenv("BOOKLIFT_POWER_CUTS");
    const int each = wanted && *wanted ? std::atoi(wanted) : 4;
    const std::string old = old_phonebook(numbered_names(65535));
    const std::string converted = upgraded(old);
    const std::string full_size = std::to_string(converted.size());
    std::map<std::string, int> states;
    int cuts = 0, lost = 0;
    for (int kind = 0; kind < 2; ++kind) {
        for (int i = 0; i < each; ++i) {
            Scratch s;
            s.put({{"P.FON", old}});
            std::string disks = s.root + "/disks", pid_file = disks + "/pid";
            mkdir(disks.c_str(), 0755);
            setenv("BOOKLIFT_FREEDOS_KEEP", disks.c_str(), 1);
            setenv("BOOKLIFT_FREEDOS_PID_FILE", pid_file.c_str(), 1);
            int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t runner = s.start({"P.FON"}, out);
            close(out);
            unsetenv("BOOKLIFT_FREEDOS_KEEP");
            unsetenv("BOOKLIFT_FREEDOS_PID_FILE");
            pid_t qemu = 0;
            for (int t = 0; t < 3000 && qemu == 0; ++t) {
                std::string text = read_file(pid_file);
                if (!text.empty() && text.back() == '\n') qemu = static_cast<pid_t>(std::atol(text.c_str()));
                if (qemu == 0) usleep(10000);
            }
            ASSERT_GT(qemu, 0) << "QEMU never started";
            const std::string image = disks + "/c.img";
            const std::string disk = " -i " + ("'" + output_of("'" + fat_disk() + "' at '" + image + "'") + "'") + " ";
            std::string when;
            if (kind == 0) {
                // Spread over the whole run: booting, reading and writing, the finish.
                int ms = 500 + i * 12000 / (each > 1 ? each - 1 : 1);
                usleep(static_cast<useconds_t>(ms) * 1000);
                when = "at " + std::to_string(ms) + " ms";
            } else {
                // The finish: from the moment the temporary file's whole size is on the disk.
                bool whole = false;
                for (int t = 0; t < 6000 && !whole && waitpid(runner, nullptr, WNOHANG) == 0; ++t) {
                    whole =
                        output_of("mdir" + disk + "::QUORVANE.TMP 2>/dev/null").find(full_size) != std::string::npos ||
                        output_of("mdir" + disk + "::QUORVANE.TMP 2>/dev/null | tr -d ' '").find(full_size) !=
                            std::string::npos;
                    if (!whole) usleep(5000);
                }
                int ms = i * 60;
                usleep(static_cast<useconds_t>(ms) * 1000);
                when = "in the finish, " + std::to_string(ms) + " ms after the temporary file was whole";
            }
            kill(qemu, SIGKILL);
            wait_for(runner);
            ++cuts;
            auto file = [&](const char* name) {
                std::string listed = output_of("mdir -b" + disk + "::" + name + " 2>/dev/null");
                return listed.empty() ? std::string("<none>") : output_of("mtype" + disk + "::" + name);
            };
            std::string book = file("P.FON"), temporary = file("QUORVANE.TMP"), backup = file("QUORVANE.BAK");
            auto what = [&](const std::string& f) {
                return f == "<none>" ? "none" : f == old ? "old" : f == converted ? "converted" : "partial";
            };
            bool clean = std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null 2>&1").c_str()) == 0;
            std::string state = std::string("P.FON ") + what(book) + ", QUORVANE.TMP " + what(temporary) +
                                ", QUORVANE.BAK " + what(backup) + (clean ? "" : ", lost clusters or other repairs");
            ++states[state];
            bool whole_under_its_name = book == old || book == converted;
            bool as_told = book == "<none>" && backup == old && temporary == converted;
            if (!whole_under_its_name && !as_told) {
                ++lost;
                ADD_FAILURE() << "a cut " << when << " left " << state;
            }
        }
    }
    for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
    std::printf("power cuts %d, phonebook lost %d\n", cuts, lost);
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
    EXPECT_EQ(first_difference(result, upgraded(book)), "");
}

} // namespace

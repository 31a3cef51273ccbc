// The built tool on real files in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "phonebooks.h"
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

// An entry of a POSIX ACL: its tag, its permissions (r 4, w 2, x 1) and the
// user or group it names, if any.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id = 0xFFFFFFFF;
};
enum : std::uint16_t {
    acl_owner = 0x01,
    acl_user = 0x02,
    acl_group = 0x04,
    acl_named_group = 0x08,
    acl_mask = 0x10,
    acl_other = 0x20
};

// The ACL of `entries` as the kernel stores it in an attribute.
std::string acl_bytes(const std::vector<AclEntry>& entries) {
    std::string acl;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) acl += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    put(2, 4); // the format's version
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return acl;
}

// The entries of the ACL `bytes` (as acl_bytes makes them), one a line as
// `getfacl -n` writes them: "user::rw-", "user:65533:rw-", "mask::rw-".
std::string acl_text(const std::string& bytes) {
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return "<no ACL: " + bytes + ">";
    auto get = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::string text;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        std::uint32_t tag = get(at, 2), permissions = get(at + 2, 2), id = get(at + 4, 4);
        const char* kind = tag <= acl_user          ? "user"
                           : tag <= acl_named_group ? "group"
                           : tag == acl_mask        ? "mask"
                                                    : "other";
        text += std::string(kind) + ":" + (tag == acl_user || tag == acl_named_group ? std::to_string(id) : "") + ":";
        text += permissions & 4 ? 'r' : '-';
        text += permissions & 2 ? 'w' : '-';
        text += permissions & 1 ? 'x' : '-';
        text += '\n';
    }
    return text;
}

// Owner rw, user 1234 r, group r, mask r, others nothing.
std::string access_control_list() {
    return acl_bytes({{acl_owner, 6}, {acl_user, 4, 1234}, {acl_group, 4}, {acl_mask, 4}, {acl_other, 0}});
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
    const char* const access_acl = "system.posix_acl_access";
    auto set_acl = [](const std::string& path, const char* name, const std::string& acl) {
        ASSERT_EQ(setxattr(path.c_str(), name, acl.data(), acl.size(), 0), 0) << path << " takes no ACL";
    };
    // The directory hands down an ACL that lets the unprivileged user read
    // and write what is made in it.
    auto hand_down_acl = [&](const Scratch& s) {
        set_acl(s.tree, "system.posix_acl_default",
                acl_bytes({{acl_owner, 7}, {acl_user, 6, 65534}, {acl_group, 5}, {acl_mask, 7}, {acl_other, 5}}));
    };
    // A phonebook of another user's, `owner`, that the unprivileged user may
    // write by its group and mode or by `acl`, in a directory that lets the
    // unprivileged user replace it. Its owner, after the run, must still open
    // it to read and write it: a run of hers finds it converted.
    const uid_t owner = 65533;
    const std::vector<std::string> as_owner = {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"};
    auto put_owners_book = [&](const Scratch& s, gid_t group, mode_t mode, const std::string& acl) {
        put_book(s);
        give(s, "P.FON", owner, group, mode);
        if (!acl.empty()) set_acl(s.tree + "/P.FON", access_acl, acl);
        chmod(s.tree.c_str(), 0777);
    };
    auto owner_keeps = [&](const Scratch& s, const std::string& acl, mode_t mode) {
        std::string path = s.tree + "/P.FON";
        struct stat st = status_of(path);
        EXPECT_EQ(st.st_uid, 65534u) << "the owner could not be kept";
        EXPECT_EQ(acl_text(attribute_of(path, access_acl)), acl);
        EXPECT_EQ(st.st_mode & 07777, mode) << "ls -l shows the ACL's mask in the group's place";
        EXPECT_EQ(s.run({"P.FON"}, "", as_owner).out, refusal) << "its owner cannot open her phonebook";
    };
    // A file system that takes no extended attributes, and so no ACL, says so.
    std::vector<std::string> no_acls_in_group = {"strace",
                                                 "-f",
                                                 "-qq",
                                                 "-o",
                                                 "/dev/null",
                                                 "-e",
                                                 "trace=flistxattr,fgetxattr,fsetxattr,fremovexattr",
                                                 "-e",
                                                 "inject=flistxattr,fgetxattr,fsetxattr,fremovexattr:error=EOPNOTSUPP"};
    no_acls_in_group.insert(no_acls_in_group.end(), in_group.begin(), in_group.end());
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
             // Its owner, who could not be kept, has an entry of her own.
             EXPECT_EQ(acl_text(attribute_of(s.tree + "/P.FON", access_acl)),
                       "user::rw-\nuser:1234:rw-\ngroup::rw-\nmask::rw-\nother::r--\n");
         }},
        {"extended attributes and an ACL are kept, in place of the one the directory hands down", true, false,
         [&](const Scratch& s) {
             put_book(s);
             std::string path = s.tree + "/P.FON";
             ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
             set_acl(path, access_acl, access_control_list());
             hand_down_acl(s);
         },
         {"P.FON"}, apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             std::string path = s.tree + "/P.FON";
             EXPECT_EQ(attribute_of(path, "user.note"), "kept");
             EXPECT_EQ(attribute_of(path, access_acl), access_control_list());
             EXPECT_EQ(status_of(path).st_mode & 07777, 0640u) << "the ACL's mask stands for the group's bits";
         }},
        {"a phonebook without an ACL gets none from its directory", true, false,
         [&](const Scratch& s) {
             put_book(s);
             chmod((s.tree + "/P.FON").c_str(), 0660);
             hand_down_acl(s);
         },
         {"P.FON"}, apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             std::string path = s.tree + "/P.FON";
             EXPECT_EQ(attribute_of(path, access_acl), "<none>");
             EXPECT_EQ(status_of(path).st_mode & 07777, 0660u) << "the group's bits, no mask";
             if (!root) return;
             EXPECT_EQ(s.run({"P.FON"}, "", unprivileged).out, fatal_report("Could not open phonebook"))
                 << "the user the directory's ACL names may open it";
         }},
        {"another user whom an ACL lets write the phonebook upgrades it: its owner keeps her access", true, true,
         [&](const Scratch& s) {
             put_owners_book(s, owner, 0600,
                             acl_bytes({{acl_owner, 6}, {acl_user, 6, 65534}, {acl_group, 0}, {acl_mask, 6}, {acl_other, 0}}));
         },
         {"P.FON"}, apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             owner_keeps(s, "user::rw-\nuser:65533:rw-\nuser:65534:rw-\ngroup::---\nmask::rw-\nother::---\n", 0660);
         }},
        {"an owner's entry that the mask would narrow widens the mask, narrowing the entries under it first", true,
         true,
         [&](const Scratch& s) {
             put_owners_book(s, owner, 0700,
                             acl_bytes({{acl_owner, 7}, {acl_user, 6, 65534}, {acl_group, 5}, {acl_mask, 6}, {acl_other, 0}}));
         },
         {"P.FON"}, apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             owner_keeps(s, "user::rwx\nuser:65533:rwx\nuser:65534:rw-\ngroup::r--\nmask::rwx\nother::---\n", 0770);
         }},
        {"where the file system takes no ACL, a phonebook whose owner cannot be kept is refused", true, true,
         [&](const Scratch& s) { put_owners_book(s, shared_group, 0660, ""); },
         {"P.FON"}, apart, no_acls_in_group, 1, fatal_report("Could not create temporary file"), {{"P.FON", book}},
         [&](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_uid, owner);
             EXPECT_EQ(st.st_mode & 07777, 0660u);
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

// Extended attributes whose names total more than the kernel lists at once
// (64 KiB; a tmpfs takes that many): they cannot all be copied, so the run
// stops before it makes anything and names that step. Fewer are all copied.
TEST(Tool, AnAttributeListTooLongToCopy) {
    if (tool_is_dos() || tool_is_windows()) GTEST_SKIP() << "extended attributes are the Linux build's";
    const std::string book = old_phonebook(three);
    struct Case {
        unsigned names;
        int status;
        std::string out;
        std::string after;
    };
    // clang-format off
    const Case cases[] = {
        {1000, 0, progress_lines(three), upgraded(book)},
        {5000, 8, "Runtime error 008 at 0005:0001.\r\n", book},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        std::string d = s.tree + "/t";
        mkdir(d.c_str(), 0755);
        if (geteuid() != 0 || mount("booklift-test", d.c_str(), "tmpfs", 0, "size=64m") != 0)
            GTEST_SKIP() << "cannot mount a file system here (needs root)";
        std::string path = d + "/P.FON";
        write_file(path, book);
        // tmpfs takes user attributes since Linux 6.6; before, only trusted
        // ones, which root may set and see.
        std::string kind = setxattr(path.c_str(), "user.probe", "", 0, 0) == 0 ? "user." : "trusted.";
        removexattr(path.c_str(), "user.probe");
        std::size_t listed = 0;
        auto name_of = [&](unsigned i) { return kind + "xdg.comment." + std::to_string(i * 7919 % 100000); };
        auto value_of = [](unsigned i) { return std::string(i % 23, 'v') + "note " + std::to_string(i); };
        for (unsigned i = 0; i < c.names; ++i) {
            std::string name = name_of(i), value = value_of(i);
            if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
                ADD_FAILURE() << "the tmpfs took only " << i << " attributes";
                break;
            }
            listed += name.size() + 1;
        }
        std::printf("  %u attribute names, %zu bytes of names\n", c.names, listed);
        Outcome o = s.run({"t/P.FON"});
        EXPECT_EQ(o.status, c.status) << c.names << " names";
        EXPECT_EQ(o.out, c.out) << c.names << " names";
        EXPECT_EQ(s.snapshot(), (Tree{{"t/P.FON", c.after}})) << c.names << " names: nothing is left beside it";
        if (c.status == 0) {
            unsigned copied = 0;
            for (unsigned i = 0; i < c.names; ++i)
                if (attribute_of(path, name_of(i).c_str()) == value_of(i)) ++copied;
            EXPECT_EQ(copied, c.names) << "attributes copied";
        }
        umount(d.c_str());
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

// A FAT disk image of `kib` KiB with the files of `files` on it, made by
// tests/hosts/fat-disk; returns what mtools' -i takes for it, quoted.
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

// The recovery that README.TXT tells after a finish by renames was cut short,
// followed on FreeDOS by batch files, step by step, for a hidden and system
// phonebook, whose two files get its attributes: first what a user meets
// (plain DIR shows neither file, DIR /A does, DEL does not find a hidden
// one, a run on the cut phonebook cannot open it, a run on another phonebook
// there touches nothing), then the attributes taken off (the boot floppy has
// no ATTRIB: mtools' mattrib does it between the two boots, as ATTRIB -H -S
// would), REN and DEL as README.TXT has them, after which the phonebook is
// the converted one, refused as already at 0.38, and the other phonebook
// converts.
TEST(Tool, FreeDosRecoveryAfterACutFinish) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string old = old_phonebook(three), converted = upgraded(old), other = old_phonebook({"Zed"});
    Scratch s;
    std::string image = s.root + "/d.img";
    std::string disk = " -i " +
                       fat_image(s, image, 2048,
                                 {{"QUORVANE.BAK", old},
                                  {"QUORVANE.TMP", converted},
                                  {"Q.FON", other},
                                  {"BOOKLIFT.COM", read_file(tool_command().back())}}) +
                       " ";
    ASSERT_EQ(std::system(("mattrib" + disk + "+h +s ::QUORVANE.BAK ::QUORVANE.TMP").c_str()), 0);
    // Runs the batch `lines` (each ending in CR LF) on FreeDOS, drive D:
    // the disk image.
    auto run_batch = [&](const std::string& lines) {
        write_file(s.root + "/RECOVER.BAT", "D:\r\n" + lines);
        std::vector<std::string> command = tool_command();
        command.back() = s.root + "/RECOVER.BAT";
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int status = wait_for(s.start_command(command, {}, out));
        close(out);
        unsetenv("BOOKLIFT_DOS_D");
        return status;
    };
    auto file = [&](const char* name) { return output_of("mtype" + disk + "::" + name); };
    // clang-format off
    ASSERT_NE(run_batch("BOOKLIFT.COM Q.FON > D:\\Q1.OUT\r\n"
                        "BOOKLIFT.COM P.FON > D:\\P1.OUT\r\n"
                        "DIR > D:\\DIR.OUT\r\n"
                        "DIR /A > D:\\DIRA.OUT\r\n"
                        "DEL QUORVANE.BAK\r\n"
                        "DIR /A > D:\\DIRB.OUT\r\n"), 125) << read_file(s.root + "/out");
    // clang-format on
    EXPECT_EQ(file("Q1.OUT"), fatal_report("Could not create temporary file")) << "another phonebook beside the backup";
    EXPECT_EQ(file("P1.OUT"), fatal_report("Could not open phonebook")) << "the cut phonebook, run again";
    EXPECT_EQ(file("DIR.OUT").find("QUORVANE"), std::string::npos) << "plain DIR shows the hidden files:\n"
                                                                   << file("DIR.OUT");
    EXPECT_NE(file("DIRA.OUT").find("QUORVANE BAK"), std::string::npos) << "DIR /A:\n" << file("DIRA.OUT");
    EXPECT_NE(file("DIRB.OUT").find("QUORVANE BAK"), std::string::npos) << "DEL removed a hidden file:\n"
                                                                        << file("DIRB.OUT");
    ASSERT_EQ(std::system(("mattrib" + disk + "-h -s ::QUORVANE.BAK ::QUORVANE.TMP").c_str()), 0);
    // clang-format off
    ASSERT_NE(run_batch("REN QUORVANE.TMP P.FON\r\n"
                        "DEL QUORVANE.BAK\r\n"
                        "BOOKLIFT.COM P.FON > D:\\P2.OUT\r\n"
                        "BOOKLIFT.COM Q.FON > D:\\Q2.OUT\r\n"), 125) << read_file(s.root + "/out");
    // clang-format on
    EXPECT_EQ(file("P2.OUT"), refusal_line()) << "the phonebook after the recovery";
    EXPECT_EQ(file("Q2.OUT"), progress_lines({"Zed"})) << "the other phonebook after the recovery";
    EXPECT_EQ(first_difference(file("P.FON"), converted), "");
    EXPECT_EQ(first_difference(file("Q.FON"), upgraded(other)), "");
    EXPECT_EQ(output_of("mdir -a -b" + disk + ":: | grep QUORVANE"), "") << "a backup or temporary file is left";
    EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0);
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

// The console's device information words that freedos-run prints for a run
// on the screen: as the shell had it before the run and after it.
struct ConsoleWords {
    unsigned before = 0, after = 0;
};

ConsoleWords console_words(const std::string& printed) {
    ConsoleWords w;
    std::istringstream(printed) >> std::hex >> w.before >> w.after;
    return w;
}

// The console after a run must be as the shell had it before: a device, the
// console, in cooked mode (the raw bit, 20h, clear).
void expect_console_given_back(const ConsoleWords& w, const std::string& what) {
    EXPECT_EQ(w.after, w.before) << what << ": the console is not as the run found it";
    EXPECT_EQ(w.before & 0x83u, 0x83u) << what << ": no console before the run";
    EXPECT_EQ(w.after & 0x20u, 0u) << what << ": the console left in raw mode";
}

// DOS devices as standard output, on FreeDOS, whose cooked mode stops a write
// at byte 1A, which names may hold: the console (the screen, as at the DOS
// prompt), which the run has in raw mode and gives back as it found it at
// every ending; and the serial port (AUX), which keeps its mode, so that a
// name holding 1A stops the write there, which is reported as the device's
// failure (160, a write fault), not a disk's.
TEST(Tool, FreeDosDevicesAsOutput) {
    if (!tool_is_freedos())
        GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (under DOSBox its output is a file)";
    // clang-format off
    const std::vector<std::string> names = {"Ann Archer", std::string("a\x1A" "b\0c", 5), "\x1A", "Cy"};
    // clang-format on
    const std::string book = old_phonebook(names);
    struct Case {
        const char* what;
        const char* device;
        std::string old;
        std::vector<std::string> args;
        int status;
        std::string out; // what the serial port received; on the screen, not compared
        std::string after;
    };
    // clang-format off
    const Case cases[] = {
        {"names holding 1A, to the screen", "CON", book, {"P.FON"}, 0, "", upgraded(book)},
        {"a phonebook too short, to the screen", "CON", "\x01", {"P.FON"}, 1, "", "\x01"},
        {"no arguments, to the screen", "CON", book, {}, 0, "", book},
        {"names holding 1A, to the serial port", "AUX", book, {"P.FON"}, 160,
         "Ann Archer\r\na" "Runtime error 160 at 0008:0000.\r\n", book},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", c.old}});
        setenv("BOOKLIFT_FREEDOS_OUTPUT", c.device, 1);
        Outcome o = s.run(c.args);
        unsetenv("BOOKLIFT_FREEDOS_OUTPUT");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(first_difference(read_file(s.tree + "/P.FON"), c.after), "") << c.what;
        if (std::string(c.device) == "CON")
            expect_console_given_back(console_words(o.out), c.what);
        else
            EXPECT_EQ(o.out, c.out) << c.what;
    }
}

// Types `keys` on the guest's keyboard through the QEMU monitor listening on
// the Unix socket `path`; false if it cannot be reached.
bool type_on_guest(const std::string& path, const std::string& keys) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    std::string command = "sendkey " + keys + "\n", heard;
    bool sent = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    // The monitor's greeting ends in a prompt, and so does its answer.
    struct pollfd ready = {fd, POLLIN, 0};
    char chunk[4096];
    for (std::size_t prompts = 0; sent && prompts < 2 && poll(&ready, 1, 5000) > 0;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        heard.append(chunk, static_cast<std::size_t>(n));
        prompts = 0;
        for (std::size_t at = heard.find("(qemu)"); at != std::string::npos; at = heard.find("(qemu)", at + 1))
            ++prompts;
    }
    close(fd);
    return sent;
}

// Ctrl-C typed at the DOS prompt while the run prints the names to the
// screen, the console in raw mode: the run ends with 255, the phonebook
// whole and the console as the run found it.
TEST(Tool, FreeDosCtrlCAtThePrompt) {
    if (!tool_is_freedos())
        GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (DOSBox passes no Ctrl-C to int 23h)";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string old = old_phonebook(numbered_names(65535));
    Scratch s;
    s.put({{"P.FON", old}});
    std::string disks = s.root + "/disks", monitor = s.root + "/monitor";
    mkdir(disks.c_str(), 0755);
    setenv("BOOKLIFT_FREEDOS_KEEP", disks.c_str(), 1);
    setenv("BOOKLIFT_FREEDOS_MONITOR", monitor.c_str(), 1);
    setenv("BOOKLIFT_FREEDOS_OUTPUT", "CON", 1);
    int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t runner = s.start({"P.FON"}, out);
    close(out);
    for (const char* name : {"BOOKLIFT_FREEDOS_KEEP", "BOOKLIFT_FREEDOS_MONITOR", "BOOKLIFT_FREEDOS_OUTPUT"})
        unsetenv(name);
    // The run prints names once QUORVANE.TMP is on the disk.
    const std::string disk = " -i '" + output_of("'" + fat_disk() + "' at '" + disks + "/c.img'") + "' ";
    bool printing = false;
    for (int t = 0; t < 3000 && !printing && still_running(runner); ++t) {
        printing = !output_of("mdir -b" + disk + "::QUORVANE.TMP 2>/dev/null").empty();
        if (!printing) usleep(10000);
    }
    ASSERT_TRUE(printing) << "the run never got to its temporary file";
    usleep(500000);
    EXPECT_TRUE(type_on_guest(monitor, "ctrl-c")) << "QEMU's monitor cannot be reached";
    EXPECT_EQ(wait_for(runner), 255);
    expect_console_given_back(console_words(read_file(s.root + "/out")), "Ctrl-C");
    EXPECT_EQ(first_difference(read_file(s.tree + "/P.FON"), old), "");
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

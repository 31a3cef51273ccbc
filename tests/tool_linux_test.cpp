// The end-to-end cases of the Linux build alone: owners, groups, extended
// attributes and ACLs, permission bits, and the directory it holds.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// The attribute that holds a file's access ACL.
const char* const access_acl = "system.posix_acl_access";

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

// Owners, groups, extended attributes and ACLs: the converted phonebook
// gives nobody more access than the old one did, and whoever could not be
// kept as its owner keeps her access.
TEST(Tool, AccessIsKeptAndNeverWidened) {
    if (tool_is_dos() || tool_is_windows()) GTEST_SKIP() << "owners, groups and ACLs as the Linux build keeps them";
    const std::string book = old_phonebook(three);
    const uid_t other_user = 1234;
    const gid_t shared_group = 1000;
    auto put_book = [&](const Scratch& s) { s.put({{"P.FON", book}}); };
    const std::vector<std::string> none;
    std::vector<std::string> in_group = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--groups=" + std::to_string(shared_group)};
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
    // What a user, 65531, member of `group` alone, may do with the phonebook:
    // "rw", "r-", "-w" or "--", as the kernel's access check says.
    auto access_for = [](const Scratch& s, gid_t group) {
        return output_of("setpriv --reuid=65531 --regid=65531 --groups=" + std::to_string(group) + " sh -c '" +
                         "test -r \"$0\" && printf r || printf -; test -w \"$0\" && printf w || printf -' '" + s.tree +
                         "/P.FON'");
    };
    // The group's access where the group could not be kept: the old group's
    // members keep `kept`, the new owning group's gain nothing beyond `gained`
    // (the others' access, which they had), and the ACL says so entry by entry.
    auto group_keeps = [&](const Scratch& s, const std::string& acl, mode_t mode, gid_t new_group,
                           const std::string& kept, const std::string& gained) {
        std::string path = s.tree + "/P.FON";
        struct stat st = status_of(path);
        EXPECT_EQ(st.st_gid, new_group) << "the group could not be kept";
        EXPECT_EQ(acl_text(attribute_of(path, access_acl)), acl);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(access_for(s, shared_group), kept) << "the old group's members";
        EXPECT_EQ(access_for(s, new_group), gained) << "the new group's members";
    };
    // The unprivileged user's own phonebook, of a group she is no longer in.
    auto put_her_book_of_a_group_she_left = [&](const Scratch& s) {
        put_book(s);
        give(s, "P.FON", 65534, shared_group, 0640);
        chmod(s.tree.c_str(), 0777);
    };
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
    run_surroundings({
        {"a member of the phonebook's group keeps the group", true, true,
         [&](const Scratch& s) {
             put_book(s);
             give(s, "P.FON", other_user, shared_group, 0664);
             chmod(s.tree.c_str(), 0777);
         },
         {"P.FON"}, Surrounding::apart, in_group, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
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
         {"P.FON"}, Surrounding::apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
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
         {"P.FON"}, Surrounding::apart, none, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             std::string path = s.tree + "/P.FON";
             EXPECT_EQ(attribute_of(path, access_acl), "<none>");
             EXPECT_EQ(status_of(path).st_mode & 07777, 0660u) << "the group's bits, no mask";
             if (!can_act_as_root()) return;
             EXPECT_EQ(s.run({"P.FON"}, "", unprivileged).out, fatal_report("Could not open phonebook"))
                 << "the user the directory's ACL names may open it";
         }},
        {"another user whom an ACL lets write the phonebook upgrades it: its owner keeps her access", true, true,
         [&](const Scratch& s) {
             put_owners_book(s, owner, 0600,
                             acl_bytes({{acl_owner, 6}, {acl_user, 6, 65534}, {acl_group, 0}, {acl_mask, 6}, {acl_other, 0}}));
         },
         {"P.FON"}, Surrounding::apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             owner_keeps(
                 s, "user::rw-\nuser:65533:rw-\nuser:65534:rw-\ngroup::---\ngroup:65533:---\nmask::rw-\nother::---\n",
                 0660);
         }},
        {"an owner's entry that the mask would narrow widens the mask, narrowing the entries under it first", true,
         true,
         [&](const Scratch& s) {
             put_owners_book(s, owner, 0700,
                             acl_bytes({{acl_owner, 7}, {acl_user, 6, 65534}, {acl_group, 5}, {acl_mask, 6}, {acl_other, 0}}));
         },
         {"P.FON"}, Surrounding::apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             owner_keeps(
                 s, "user::rwx\nuser:65533:rwx\nuser:65534:rw-\ngroup::---\ngroup:65533:r--\nmask::rwx\nother::---\n",
                 0770);
         }},
        {"where the file system takes no ACL, a phonebook whose owner cannot be kept is refused", true, true,
         [&](const Scratch& s) { put_owners_book(s, shared_group, 0660, ""); },
         {"P.FON"}, Surrounding::apart, without_acls(in_group), 1, fatal_report("Could not create temporary file"),
         {{"P.FON", book}},
         [&](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_uid, owner);
             EXPECT_EQ(st.st_mode & 07777, 0660u);
         }},
        {"another user, not in its group, whom an ACL lets write it upgrades it: the group keeps its access", true,
         true,
         [&](const Scratch& s) {
             put_owners_book(s, shared_group, 0660,
                             acl_bytes({{acl_owner, 6}, {acl_user, 6, 65534}, {acl_group, 6}, {acl_mask, 6}, {acl_other, 0}}));
         },
         {"P.FON"}, Surrounding::apart, unprivileged, 0, progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             group_keeps(s,
                         "user::rw-\nuser:65533:rw-\nuser:65534:rw-\ngroup::---\ngroup:1000:rw-\nmask::rw-\nother::---\n",
                         0660, 65534, "rw", "--");
             owner_keeps(s,
                         "user::rw-\nuser:65533:rw-\nuser:65534:rw-\ngroup::---\ngroup:1000:rw-\nmask::rw-\nother::---\n",
                         0660);
         }},
        {"its owner, no longer in its group, upgrades it: the group keeps its access by an entry", true, true,
         put_her_book_of_a_group_she_left, {"P.FON"}, Surrounding::apart, unprivileged, 0, progress_lines(three),
         {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             group_keeps(s, "user::rw-\ngroup::---\ngroup:1000:r--\nmask::r--\nother::---\n", 0640, 65534, "r-", "--");
         }},
        {"a directory that hands its own group down: the phonebook's group keeps its access, that one gains none",
         true, true,
         [&](const Scratch& s) {
             put_book(s);
             give(s, "P.FON", 65534, shared_group, 0664);
             ASSERT_EQ(chown(s.tree.c_str(), 0, 2000), 0);
             ASSERT_EQ(chmod(s.tree.c_str(), 02777), 0);
         },
         {"P.FON"}, Surrounding::apart, {"setpriv", "--reuid=65534", "--regid=65534", "--groups=2000"}, 0,
         progress_lines(three), {{"P.FON", upgraded(book)}},
         [&](const Scratch& s) {
             group_keeps(s, "user::rw-\ngroup::r--\ngroup:1000:rw-\nmask::rw-\nother::r--\n", 0664, 2000, "rw", "r-");
         }},
        {"where the file system takes no ACL, a phonebook whose group cannot be kept is refused", true, true,
         put_her_book_of_a_group_she_left, {"P.FON"}, Surrounding::apart, without_acls(unprivileged), 1,
         fatal_report("Could not create temporary file"), {{"P.FON", book}},
         [&](const Scratch& s) {
             struct stat st = status_of(s.tree + "/P.FON");
             EXPECT_EQ(st.st_gid, shared_group);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
         }},
        {"a file system that keeps no owners or bits says \"not implemented\"", true, false, put_book, {"P.FON"},
         Surrounding::apart, no_owners, 0, progress_lines(three), {{"P.FON", upgraded(book)}}, nothing},
    });
    // clang-format on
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

} // namespace

// The OS layer on POSIX systems.
#include "os.h"
#include "os_file_systems.h"
#include "os_paths.h"
#include "os_renames.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

// A 32-bit glibc build has these in 64 bits only with _FILE_OFFSET_BITS and
// _TIME_BITS (CMakeLists.txt defines them); without, its calls refuse a
// phonebook over 2 GiB, with an inode number beyond 2^32 or a time past 2038.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8 && sizeof(time_t) == 8, "64-bit file offsets, inodes, times");

const char os_path_separators[] = "/";

// The tool's number for a POSIX error.
static int dos_error(int e) {
    switch (e) {
    case ENOENT: return os_file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return os_path_not_found;
    case EMFILE:
    case ENFILE: return os_too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
    case EEXIST: return os_access_denied;
    case EBADF: return os_invalid_handle;
    case ENOMEM:
    case E2BIG: return os_out_of_memory; // more attribute names than the system lists at once
    case EXDEV: return os_not_same_device;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return os_short_write;
    case EPIPE: return os_broken_pipe;
    case EROFS: return os_write_protected;
    default: return os_general_failure; // EIO and whatever else the device or system reports
    }
}

// Keeps O_NONBLOCK from a FIFO or device from mattering: only regular files
// get past the checks below, and on those it has no effect.
constexpr int open_flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

static bool same_file(const struct stat& st, const os_file& f) {
    return static_cast<std::uint64_t>(st.st_dev) == f.device && static_cast<std::uint64_t>(st.st_ino) == f.inode;
}

static void describe(const struct stat& st, int fd, os_file* out) {
    out->handle = fd;
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->inode = static_cast<std::uint64_t>(st.st_ino);
    out->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out->owner = static_cast<std::uint32_t>(st.st_uid);
    out->group = static_cast<std::uint32_t>(st.st_gid);
}

// Closes `fd` after a failed check and returns `error`.
static int drop(int fd, int error) {
    close(fd);
    return error;
}

// True for the answers of a file system that keeps no such thing (owners,
// permission bits, locks) or does not let this process set it: FAT mounts,
// shares and FUSE file systems say so in several ways.
static bool keeps_no_such_thing(int e) {
    return e == EPERM || e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP;
}

// Enough hops for any honest chain of links; more is taken for a loop.
constexpr int max_link_hops = 40;

int os_resolve(const char* path, char (&out)[os_path_max]) {
    if (!copy_path(out, 0, path)) return os_path_not_found;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(out, &st) != 0) return dos_error(errno); // a link that leads nowhere
        if (!S_ISLNK(st.st_mode)) return 0;
        if (hops == max_link_hops) return os_path_not_found;
        char target[os_path_max];
        ssize_t n = readlink(out, target, sizeof target);
        if (n < 0) return dos_error(errno);
        if (static_cast<std::size_t>(n) >= sizeof target) return os_path_not_found;
        target[n] = 0;
        // A relative target is relative to the directory of the link.
        std::size_t directory = target[0] == '/' ? 0 : directory_length(out);
        if (!copy_path(out, directory, target)) return os_path_not_found;
    }
}

bool os_stdout_is(const char* path) {
    struct stat out, named;
    return fstat(STDOUT_FILENO, &out) == 0 && stat(path, &named) == 0 && out.st_dev == named.st_dev &&
           out.st_ino == named.st_ino;
}

bool os_stdout_is_open(const os_file* file) {
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && same_file(out, *file);
}

// The directory held, once os_hold_directory has opened it: every later call
// on a file works in it, by the file's name alone, so that a directory put
// in its place under its path (a restore, a sync tool) is never worked in.
static int held = AT_FDCWD;

// The name of `path` in the held directory: its last part. Before a hold, the
// whole path, which AT_FDCWD takes as it is.
static const char* in_held(const char* path) { return held == AT_FDCWD ? path : path + directory_length(path); }

// Whether the held directory's file system needs the finish by renames
// (os_replace).
static bool finish_by_renames = false;

// Whether the held directory's file system is a FUSE mount, where a file
// deleted while it is open only moves to a hidden name of FUSE's own until
// it is closed.
static bool on_fuse = false;

int os_hold_directory(const char* directory) {
    // The descriptor stays open, and the lock with it, until the process
    // ends; where the file system keeps no locks it is still the directory
    // worked in.
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dos_error(errno);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || keeps_no_such_thing(errno)) break;
        return drop(fd, dos_error(errno));
    }
#ifdef __linux__
    // A file system that cannot be told is finished by renames, the finish
    // that is sound on every one.
    struct statfs fs;
    const bool told = fstatfs(fd, &fs) == 0;
    finish_by_renames = !told || finish_by_renames_on_linux(static_cast<std::uint64_t>(fs.f_type));
    constexpr std::uint64_t fuse_magic = 0x65735546; // FUSE_SUPER_MAGIC
    on_fuse = told && static_cast<std::uint64_t>(fs.f_type) == fuse_magic;
#endif
    held = fd;
    return 0;
}

int os_open_existing(const char* path, os_file* out) {
    const char* name = in_held(path);
    struct stat named;
    if (fstatat(held, name, &named, 0) != 0) return dos_error(errno);
    if (!S_ISREG(named.st_mode)) return os_access_denied; // a device or pipe is never even opened
    int fd = openat(held, name, open_flags);
    if (fd < 0) return dos_error(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) return drop(fd, dos_error(errno));
    if (!S_ISREG(st.st_mode)) return drop(fd, os_access_denied); // swapped after the stat
    describe(st, fd, out);
    return 0;
}

// Removes the file `fd` that os_create_beside made under `name` in the held
// directory, after a step of it failed, so that nothing of the run's is left
// behind; a file that another program has put under the name since is left
// alone. Closes `fd` and returns `error`.
static int discard(int fd, const char* name, int error) {
    struct stat mine, named;
    if (fstat(fd, &mine) != 0) return drop(fd, error);
    if (fstatat(held, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return drop(fd, error);
    // One that cannot be removed is a leftover, which the next run removes.
    if (mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) (void)unlinkat(held, name, 0);
    return drop(fd, error);
}

#ifdef __linux__
// Room for the names of the phonebook's extended attributes, as
// os_list_attributes found them, and for one's value: the most the kernel
// gives. Like the run's other buffers they lie in the program's data for the
// whole run.
static char attribute_names[XATTR_LIST_MAX];
static std::size_t attribute_names_size;
static unsigned char attribute_value[XATTR_SIZE_MAX];

// The attribute that holds a file's access ACL.
constexpr char access_acl[] = "system.posix_acl_access";

int os_list_attributes(os_file* file) {
    attribute_names_size = 0;
    // Names that total more than the kernel lists at once (64 KiB: E2BIG,
    // even for a larger buffer) cannot be copied: the run stops here,
    // before it makes anything.
    ssize_t listed = flistxattr(static_cast<int>(file->handle), attribute_names, sizeof attribute_names);
    if (listed < 0) return keeps_no_such_thing(errno) ? 0 : dos_error(errno);
    attribute_names_size = static_cast<std::size_t>(listed);
    return 0;
}

// Copies the extended attributes that os_list_attributes found on the open
// file `from` to `to` (an ACL is one), each that the file system keeps and
// the process may set. `to` may have been given an ACL of its own by its
// directory's default ACL: where `from` has none to put in its place, it is
// removed, so that `to` gives no more access than `from`.
static int copy_attributes(int from, int to) {
    bool acl = false;
    for (std::size_t at = 0; at < attribute_names_size; at += std::strlen(attribute_names + at) + 1) {
        const char* name = attribute_names + at;
        ssize_t size = fgetxattr(from, name, attribute_value, sizeof attribute_value);
        if (size < 0 && errno == ENODATA) continue; // gone since the list was made
        if (size < 0) return dos_error(errno);
        if (fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) != 0) {
            if (!keeps_no_such_thing(errno)) return dos_error(errno);
            continue;
        }
        acl = acl || std::strcmp(name, access_acl) == 0;
    }
    if (acl) return 0;
    if (fremovexattr(to, access_acl) != 0 && errno != ENODATA && !keeps_no_such_thing(errno)) return dos_error(errno);
    return 0;
}

// An ACL as the kernel hands it over: a 4-byte version, then entries of 8
// bytes, each a tag (16 bits), permissions (16 bits) and a user or group id
// (32 bits), little-endian.
constexpr std::size_t acl_header_size = 4, acl_entry_size = 8;
constexpr std::uint32_t acl_no_id = 0xFFFFFFFF;

static std::uint32_t get_le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

static void put_le(unsigned char* p, int bytes, std::uint32_t v) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Puts the entry `tag`, `permissions`, `id` in front of entry `i` of the ACL
// `acl` of `*size` bytes, which has room for it.
static void insert_entry(unsigned char* acl, std::size_t* size, std::size_t i, unsigned tag, unsigned permissions,
                         std::uint32_t id) {
    unsigned char* at = acl + acl_header_size + i * acl_entry_size;
    std::memmove(at + acl_entry_size, at, *size - static_cast<std::size_t>(at - acl));
    put_le(at, 2, tag);
    put_le(at + 2, 2, permissions);
    put_le(at + 4, 4, id);
    *size += acl_entry_size;
}

// The entry of the ACL `acl` of `size` bytes at index `i`.
static unsigned char* entry_at(unsigned char* acl, std::size_t i) { return acl + acl_header_size + i * acl_entry_size; }

static std::size_t entries_in(std::size_t size) { return (size - acl_header_size) / acl_entry_size; }

// The entry tagged `tag` (one of those without an id: the owner's, the
// owning group's, the mask, the others'), or nullptr.
static unsigned char* entry_tagged(unsigned char* acl, std::size_t size, unsigned tag) {
    for (std::size_t i = 0; i < entries_in(size); ++i)
        if (get_le(entry_at(acl, i), 2) == tag) return entry_at(acl, i);
    return nullptr;
}

static unsigned permissions_of(const unsigned char* entry) { return entry == nullptr ? 0 : get_le(entry + 2, 2); }

// Removes from the ACL `acl` of `*size` bytes the entries tagged `tag` that
// name `id`; returns the permissions they gave.
static unsigned remove_entries(unsigned char* acl, std::size_t* size, unsigned tag, std::uint32_t id) {
    unsigned gave = 0;
    for (std::size_t i = 0; i < entries_in(*size);) {
        unsigned char* e = entry_at(acl, i);
        if (get_le(e, 2) != tag || get_le(e + 4, 4) != id) {
            ++i;
            continue;
        }
        gave |= permissions_of(e);
        std::memmove(e, e + acl_entry_size, *size - static_cast<std::size_t>(e + acl_entry_size - acl));
        *size -= acl_entry_size;
    }
    return gave;
}

// Puts the entry `tag`, `permissions`, `id` into the ACL `acl` of `*size`
// bytes, which has room for it, where the kernel wants it: by tag, then by id.
static void add_entry(unsigned char* acl, std::size_t* size, unsigned tag, unsigned permissions, std::uint32_t id) {
    std::size_t i = 0;
    for (; i < entries_in(*size); ++i) {
        const unsigned char* e = entry_at(acl, i);
        unsigned t = get_le(e, 2);
        if (t > tag || (t == tag && get_le(e + 4, 4) > id)) break;
    }
    insert_entry(acl, size, i, tag, permissions, id);
}

// The open file `fd` carries the phonebook's access but for whom the
// process could not give it: its owner (`owner_lost`: it belongs to the
// running user, not to `keep->owner`) or its group (`group_lost`: it has the
// running user's group, or its directory's, not `keep->group`). Whoever was
// not kept keeps the access she had by an entry of her own in its ACL: the
// old owner one with the owner's permissions of the ACL or, where it has
// none, of `keep->mode`, the old group one with the owning group's; the new
// owning group, whose members had the others' access, gets no more than
// that. The entries count under the ACL's mask: where the mask would narrow
// one, it is widened, and every other entry under it is first narrowed to
// what it was allowed, so that nobody else gains anything. Fails with 5
// where the file system takes no ACL: without those entries the file must
// not replace the phonebook.
static int keep_access(int fd, const os_file* keep, bool owner_lost, bool group_lost) {
    unsigned char* acl = attribute_value;
    // Room is kept for three more entries: the owner's, the group's, a mask.
    ssize_t got = fgetxattr(fd, access_acl, acl, sizeof attribute_value - 3 * acl_entry_size);
    std::size_t size = static_cast<std::size_t>(got);
    if (got < 0 && keeps_no_such_thing(errno)) return os_access_denied;
    if (got < 0 && errno != ENODATA) return dos_error(errno);
    if (got < 0) { // no ACL yet: the one that the permission bits stand for
        put_le(acl, 4, POSIX_ACL_XATTR_VERSION);
        size = acl_header_size;
        insert_entry(acl, &size, 0, ACL_USER_OBJ, keep->mode >> 6 & 7, acl_no_id);
        insert_entry(acl, &size, 1, ACL_GROUP_OBJ, keep->mode >> 3 & 7, acl_no_id);
        insert_entry(acl, &size, 2, ACL_OTHER, keep->mode & 7, acl_no_id);
    }
    if (size < acl_header_size || (size - acl_header_size) % acl_entry_size != 0 ||
        get_le(acl, 4) != POSIX_ACL_XATTR_VERSION || entry_tagged(acl, size, ACL_GROUP_OBJ) == nullptr)
        return os_general_failure;
    const unsigned owner = permissions_of(entry_tagged(acl, size, ACL_USER_OBJ));
    const unsigned old_group = permissions_of(entry_tagged(acl, size, ACL_GROUP_OBJ));
    const unsigned others = permissions_of(entry_tagged(acl, size, ACL_OTHER));
    const bool masked = entry_tagged(acl, size, ACL_MASK) != nullptr;
    const unsigned allowed = masked ? permissions_of(entry_tagged(acl, size, ACL_MASK)) : 7;
    // An entry of her own, or of its own, unused while she or it was the
    // owner, goes; the group's joins what the group had as the owner.
    if (owner_lost) (void)remove_entries(acl, &size, ACL_USER, keep->owner);
    const unsigned group_named = group_lost ? remove_entries(acl, &size, ACL_GROUP, keep->group) : 0;
    // What the new entries need of the mask: the old owner's permissions,
    // which no mask narrowed, and the others', which the new owning group
    // had. The old group's entry was under the mask already.
    unsigned needed = 0;
    if (owner_lost) needed |= owner;
    if (group_lost) {
        put_le(entry_tagged(acl, size, ACL_GROUP_OBJ) + 2, 2, others);
        needed |= others;
    }
    if (masked && (needed & ~allowed) != 0) {
        for (std::size_t i = 0; i < entries_in(size); ++i) {
            unsigned char* e = entry_at(acl, i);
            unsigned tag = get_le(e, 2);
            bool under_mask = tag == ACL_USER || tag == ACL_GROUP || (tag == ACL_GROUP_OBJ && !group_lost);
            if (under_mask) put_le(e + 2, 2, permissions_of(e) & allowed);
        }
        put_le(entry_tagged(acl, size, ACL_MASK) + 2, 2, allowed | needed);
    }
    if (owner_lost) add_entry(acl, &size, ACL_USER, owner, keep->owner);
    if (group_lost) add_entry(acl, &size, ACL_GROUP, (old_group | group_named) & allowed, keep->group);
    if (!masked) {
        // Named entries need a mask; where there was none, one that narrows
        // no entry.
        unsigned all = 0;
        for (std::size_t i = 0; i < entries_in(size); ++i) {
            unsigned tag = get_le(entry_at(acl, i), 2);
            if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ) all |= permissions_of(entry_at(acl, i));
        }
        add_entry(acl, &size, ACL_MASK, all, acl_no_id);
    }
    if (fsetxattr(fd, access_acl, acl, size, 0) == 0) return 0;
    return keeps_no_such_thing(errno) ? os_access_denied : dos_error(errno);
}
#else
int os_list_attributes(os_file*) { return 0; }
static int copy_attributes(int, int) { return 0; }
// Without ACLs the old owner's or group's access cannot be kept where the
// owner or the group is not.
static int keep_access(int, const os_file*, bool, bool) { return os_access_denied; }
#endif

// Gives the new file `fd` the phonebook's access, each part where the
// process may give it: the owner and the group, the extended attributes
// (its ACL, or no ACL where it has none), the permission bits, and, where the
// owner or the group could not be given, the old owner's or group's access
// by an ACL entry of its own.
static int carry_access(int fd, const os_file* keep) {
    // Owner and group one at a time: a user who may not give the file away
    // may still give it the group, if a member of it. A change of owner may
    // clear mode bits, so the bits come after.
    if (fchown(fd, static_cast<uid_t>(keep->owner), static_cast<gid_t>(-1)) != 0 && !keeps_no_such_thing(errno))
        return dos_error(errno);
    if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(keep->group)) != 0 && !keeps_no_such_thing(errno))
        return dos_error(errno);
    if (int e = copy_attributes(static_cast<int>(keep->handle), fd); e != 0) return e;
    if (fchmod(fd, static_cast<mode_t>(keep->mode)) != 0 && !keeps_no_such_thing(errno)) return dos_error(errno);
    // After the bits, which set an ACL's mask.
    struct stat given;
    if (fstat(fd, &given) != 0) return dos_error(errno);
    bool owner_lost = static_cast<std::uint32_t>(given.st_uid) != keep->owner;
    bool group_lost = static_cast<std::uint32_t>(given.st_gid) != keep->group;
    if (!owner_lost && !group_lost) return 0;
    return keep_access(fd, keep, owner_lost, group_lost);
}

// A second descriptor of the file os_create_beside made, open until the
// process ends: while it is open, the file's inode cannot be freed and its
// number given to a file made anew, so that os_names_file tells the run's
// own file from any other after the run has closed it.
static int created_pin = -1;

int os_create_beside(const char* path, const char* backup, const os_file* keep, os_file* out) {
    const char* name = in_held(path);
    struct stat named;
    // A backup left by a finish that was cut short holds an old phonebook:
    // nothing is touched until the user has seen to it.
    if (fstatat(held, in_held(backup), &named, AT_SYMLINK_NOFOLLOW) == 0) return os_access_denied;
    if (errno != ENOENT) return dos_error(errno);
    if (fstatat(held, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(named.st_mode) || same_file(named, *keep)) return os_access_denied;
        if (unlinkat(held, name, 0) != 0) return dos_error(errno);
    } else if (errno != ENOENT) {
        return dos_error(errno);
    }
    // Made with no access for anyone but the running user: a default ACL of
    // the directory that it inherits is masked to nothing until its own
    // access is in place.
    int fd = openat(held, name, open_flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return dos_error(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) return discard(fd, name, dos_error(errno));
    if (int e = carry_access(fd, keep); e != 0) return discard(fd, name, e);
    int pin = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (pin < 0) return discard(fd, name, dos_error(errno));
    if (created_pin >= 0) close(created_pin);
    created_pin = pin;
    describe(st, fd, out);
    out->mode = keep->mode;
    return 0;
}

// Reads as os_read does, from `offset` if it is not negative.
static int read_all(int fd, off_t offset, void* buffer, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = offset < 0 ? read(fd, p + done, size - done)
                               : pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *got = done;
            return dos_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    *got = done;
    return 0;
}

int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got) {
    return read_all(static_cast<int>(file->handle), -1, buffer, size, got);
}

int os_read_at(os_file* file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    return read_all(static_cast<int>(file->handle), static_cast<off_t>(offset), buffer, size, got);
}

int os_length(os_file* file, std::uint64_t* length) {
    struct stat st;
    if (fstat(static_cast<int>(file->handle), &st) != 0) return dos_error(errno);
    *length = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int os_names_file(const char* path, os_file* file) {
    struct stat named;
    if (fstatat(held, in_held(path), &named, AT_SYMLINK_NOFOLLOW) != 0) return dos_error(errno);
    return same_file(named, *file) ? 0 : os_not_this_file;
}

static int write_all(int fd, const void* buffer, std::size_t size, std::size_t* stored) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    int result = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // An output left non-blocking by whoever started the tool: wait
        // until it takes more, as a blocking one would.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
                result = dos_error(errno);
                break;
            }
            continue;
        }
        if (n < 0) {
            result = dos_error(errno);
            break;
        }
        if (n == 0) {
            result = os_short_write;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    *stored = done;
    return result;
}

int os_write(os_file* file, const void* buffer, std::size_t size, std::size_t* stored) {
    return write_all(static_cast<int>(file->handle), buffer, size, stored);
}

void os_start_writeback(os_file* file, std::uint64_t offset, std::size_t size) {
#ifdef __linux__
    int fd = static_cast<int>(file->handle);
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
}

int os_flush(os_file* file) {
    if (fsync(static_cast<int>(file->handle)) != 0) return dos_error(errno);
    return 0;
}

int os_close(os_file* file) {
    int fd = static_cast<int>(file->handle);
    file->handle = -1;
    // After a failed close the descriptor is gone on Linux; never retry it.
    if (close(fd) != 0 && errno != EINTR) return dos_error(errno);
    return 0;
}

int os_rename(const char* from, const char* to) {
    // Never over a file: the kernel checks that in the same step where the
    // file system can; elsewhere it is looked at first.
#ifdef SYS_renameat2
    constexpr unsigned no_replace = 1; // RENAME_NOREPLACE
    if (syscall(SYS_renameat2, held, in_held(from), held, in_held(to), no_replace) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return dos_error(errno);
#endif
    struct stat st;
    if (fstatat(held, in_held(to), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_access_denied;
    if (errno != ENOENT) return dos_error(errno);
    if (renameat(held, in_held(from), held, in_held(to)) != 0) return dos_error(errno);
    return 0;
}

// The backup that os_delete deleted, held open until its deletion is on
// the disk (os_flush_replacement), or -1.
static int deleted_backup = -1;

int os_delete(const char* path) {
    // On FAT, exFAT and ntfs3 a deleted file's clusters (on NTFS its record)
    // are freed only when its last descriptor is closed. Held open, the
    // backup keeps them until its entry's deletion has been flushed alone:
    // flushed together, a disk's write cache may keep the freed clusters and
    // lose the deletion, and fsck then cuts the standing backup to nothing.
    // Only in the finish by renames, which lets it go (os_flush_replacement),
    // and not on FUSE, which would keep the deleted file under a name of its
    // own.
    if (finish_by_renames && !on_fuse)
        deleted_backup = openat(held, in_held(path), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (unlinkat(held, in_held(path), 0) != 0) {
        int e = errno;
        if (deleted_backup >= 0) close(deleted_backup);
        deleted_backup = -1;
        return dos_error(e);
    }
    return 0;
}

int os_rename_over(const char* from, const char* to) {
    if (renameat(held, in_held(from), held, in_held(to)) != 0) return dos_error(errno);
    return 0;
}

int os_exchange(const char* from, const char* to) {
#ifdef SYS_renameat2
    constexpr unsigned exchange = 2; // RENAME_EXCHANGE
    if (syscall(SYS_renameat2, held, in_held(from), held, in_held(to), exchange) == 0) return 0;
    // A file system without it (NFS, CIFS, FUSE) says EINVAL; a kernel or
    // a sandbox without the call, ENOSYS.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return dos_error(errno);
#else
    (void)from, (void)to;
#endif
    return os_invalid_function;
}

int os_replace(const char* from, os_file* file, const char* to, const char* backup, bool* left_beside) {
    *left_beside = false;
    if (finish_by_renames) return os_replace_by_renames(from, file, to, backup, left_beside);
    return os_replace_in_one_step(from, file, to, left_beside);
}

// True for the answers of a file system that cannot flush (some shares and
// FUSE mounts say so with EINVAL): what was done stands all the same.
static bool cannot_flush(int e) { return e == EINVAL || e == ENOTSUP; }

// The held directory, or where none is held (a caller beside the run), the
// directory of `path`, opened, into `*out`; close it with let_go.
static int directory_of(const char* path, int* out) {
    *out = held;
    if (held != AT_FDCWD) return 0;
    char here[os_path_max];
    if (!path_beside(path, ".", here)) return os_path_not_found;
    *out = open(here, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return *out < 0 ? dos_error(errno) : 0;
}

static void let_go(int directory) {
    if (directory != held) close(directory);
}

// Everything the file system of `directory` holds, onto its disk.
static int flush_file_system(int directory) {
#ifdef __linux__
    if (syncfs(directory) != 0) return dos_error(errno);
#else
    (void)directory;
    sync();
#endif
    return 0;
}

int os_flush_entry(const char* path) {
    int directory = AT_FDCWD;
    if (int e = directory_of(path, &directory); e != 0) return e;
    // The file itself first: on FAT a renamed file's entry gets its clusters
    // and size only when the file is written back, and flushing the
    // directory does not do that. A file the running user may not open
    // (its bits grant its owner nothing) is flushed with its whole file
    // system.
    int result = 0;
    int fd =
        openat(directory, path + directory_length(path), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (fsync(fd) != 0 && !cannot_flush(errno)) result = dos_error(errno);
        close(fd);
    } else if (errno == EACCES || errno == EPERM) {
        result = flush_file_system(directory);
    } else if (errno != ENOENT) {
        result = dos_error(errno);
    }
    if (result == 0 && fsync(directory) != 0 && !cannot_flush(errno)) result = dos_error(errno);
    let_go(directory);
    return result;
}

int os_flush_replacement(const char* to) {
    if (!finish_by_renames) return os_flush_entry(to);
    // By renames, each rename was flushed as it was made; what is left is
    // the backup's deletion. The directory first: flushing a file on FAT
    // writes the FAT too, and the backup's clusters would be free on the
    // disk while its entry still stood; then the backup let go, which frees
    // them. Then the whole file system: on ntfs3 a deletion that the
    // directory's flush alone should have put on the disk was still off it
    // 26 seconds later. Last the directory again: syncfs writes, but on FAT,
    // exFAT and ntfs3 sends the disk no flush, and what it wrote would wait
    // in a disk's write cache; a directory's flush there ends with one.
    int directory = AT_FDCWD;
    if (int e = directory_of(to, &directory); e != 0) return e;
    int result = 0;
    if (fsync(directory) != 0 && !cannot_flush(errno)) result = dos_error(errno);
    if (deleted_backup >= 0) close(deleted_backup);
    deleted_backup = -1;
    if (result == 0) result = flush_file_system(directory);
    if (result == 0 && fsync(directory) != 0 && !cannot_flush(errno)) result = dos_error(errno);
    let_go(directory);
    return result;
}

int os_write_stdout(const void* buffer, std::size_t size) {
    std::size_t stored = 0;
    return write_all(STDOUT_FILENO, buffer, size, &stored);
}

bool os_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

static void (*interrupt_handler)();

extern "C" void on_signal(int) { interrupt_handler(); }

// The signals that end or stop a run from the terminal or the session (an
// interrupt, a quit, a hang-up, a request to end, a stop), and the mask as
// it was before os_hold_interrupts.
static sigset_t mask_before_hold;
constexpr int held_signal_numbers[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP};

void os_hold_interrupts() {
    sigset_t held_signals;
    sigemptyset(&held_signals);
    for (int signal_number : held_signal_numbers) sigaddset(&held_signals, signal_number);
    sigprocmask(SIG_BLOCK, &held_signals, &mask_before_hold);
}

// A signal that came meanwhile is delivered as the mask is put back.
void os_release_interrupts() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }

int os_start_process(void (*on_interrupt)()) {
    // A closed standard descriptor is held by the reading end of a pipe
    // whose writing end is closed: writes to it fail with EBADF, as on the
    // closed descriptor, reads find the end, and no file system (or
    // /dev/null, which a chroot may lack) is needed.
    bool closed[3];
    bool any = false;
    for (int fd = 0; fd <= 2; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        any = any || closed[fd];
    }
    if (any) {
        int ends[2];
        if (pipe(ends) != 0) return dos_error(errno);
        // Either end may have landed on a closed descriptor; the reading end
        // is copied over each, which also replaces the writing end there.
        for (int fd = 0; fd <= 2; ++fd)
            if (closed[fd] && fd != ends[0] && dup2(ends[0], fd) != fd) return dos_error(errno);
        if (ends[1] > 2) close(ends[1]);
        if (ends[0] > 2) close(ends[0]);
    }
    interrupt_handler = on_interrupt;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return 0;
}

void os_exit(int status) { _exit(status); }

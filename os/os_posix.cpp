// The OS layer on POSIX systems.
#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

const char os_path_separators[] = "/";

// The tool's number for a POSIX error.
static int dos_error(int e) {
    switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EISDIR: case ETXTBSY: case EBUSY: case EEXIST: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case ENOSPC: case EDQUOT: case EFBIG: return os_short_write;
    case EPIPE: return 109;
    case EROFS: return 150;
    default: return 162; // EIO and whatever else the device or system reports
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

int os_open_existing(const char* path, os_file* out) {
    struct stat named;
    if (stat(path, &named) != 0) return dos_error(errno);
    if (!S_ISREG(named.st_mode)) return 5; // a device or pipe is never even opened
    int fd = open(path, open_flags);
    if (fd < 0) return dos_error(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) return drop(fd, dos_error(errno));
    if (!S_ISREG(st.st_mode)) return drop(fd, 5); // swapped after the stat
    describe(st, fd, out);
    return 0;
}

int os_create_beside(const char* path, const os_file* keep, os_file* out) {
    struct stat named;
    if (lstat(path, &named) == 0) {
        if (!S_ISREG(named.st_mode)) return 5;
    } else if (errno != ENOENT) {
        return dos_error(errno);
    }
    int fd = open(path, open_flags | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return dos_error(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) return drop(fd, dos_error(errno));
    if (!S_ISREG(st.st_mode) || same_file(st, *keep)) return drop(fd, 5);
    if (ftruncate(fd, 0) != 0) return drop(fd, dos_error(errno));
    // Owner first: a change of owner may clear mode bits. Only a privileged
    // process may give a file away, so a refusal here is no failure.
    if (fchown(fd, static_cast<uid_t>(keep->owner), static_cast<gid_t>(keep->group)) != 0 && errno != EPERM &&
        errno != EINVAL)
        return drop(fd, dos_error(errno));
    // File systems without permission bits (FAT, some shares) refuse this.
    if (fchmod(fd, static_cast<mode_t>(keep->mode)) != 0 && errno != EPERM && errno != ENOTSUP)
        return drop(fd, dos_error(errno));
    describe(st, fd, out);
    out->mode = keep->mode;
    return 0;
}

int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(static_cast<int>(file->handle), p + done, size - done);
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

static int write_all(int fd, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // An output left non-blocking by whoever started the tool: wait
        // until it takes more, as a blocking one would.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) return dos_error(errno);
            continue;
        }
        if (n < 0) return dos_error(errno);
        if (n == 0) return os_short_write;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int os_write(os_file* file, const void* buffer, std::size_t size) {
    return write_all(static_cast<int>(file->handle), buffer, size);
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

int os_replace(const char* from, const char* to) {
    if (rename(from, to) != 0) return dos_error(errno);
    return 0;
}

int os_flush_directory(const char* directory) {
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dos_error(errno);
    int result = 0;
    // Some file systems (shares, FUSE mounts) cannot sync a directory and
    // say so with EINVAL; the rename stands all the same.
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) result = dos_error(errno);
    close(fd);
    return result;
}

int os_write_stdout(const void* buffer, std::size_t size) { return write_all(STDOUT_FILENO, buffer, size); }

bool os_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

static void (*interrupt_handler)();

extern "C" void on_signal(int) { interrupt_handler(); }

void os_start_process(void (*on_interrupt)()) {
    // /dev/null opened for reading: writes to it fail as they would on the
    // closed descriptor, with EBADF.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int placeholder = open("/dev/null", O_RDONLY);
            if (placeholder >= 0 && placeholder != fd) {
                dup2(placeholder, fd);
                close(placeholder);
            }
        }
    interrupt_handler = on_interrupt;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void os_exit(int status) { _exit(status); }

// The I/O floor of an upgrade: what a run costs when nothing is converted.
// Copies CONVERTED (the bytes that the upgrade of PHONEBOOK gives) into a
// file beside PHONEBOOK through 1 MiB buffers, starting the write-back of
// each to the disk, flushes it, renames it over PHONEBOOK and flushes the
// directory: the durable replacement that booklift makes, with no
// conversion, no output and no checks beyond the calls' results.
//
//   io_floor CONVERTED PHONEBOOK
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_floor CONVERTED PHONEBOOK\n");
        return 2;
    }
    // The temporary file and the directory to flush, beside the phonebook.
    static char temporary[4096], directory[4096];
    const char* phonebook = argv[2];
    const char* slash = std::strrchr(phonebook, '/');
    std::size_t dir_length = slash ? static_cast<std::size_t>(slash - phonebook) + 1 : 0;
    if (dir_length + 16 > sizeof temporary) return fail("path");
    std::memcpy(temporary, phonebook, dir_length);
    std::memcpy(temporary + dir_length, "FLOOR.TMP", 10);
    std::memcpy(directory, phonebook, dir_length);
    std::memcpy(directory + dir_length, dir_length ? "" : ".", dir_length ? 1 : 2);

    static char buffer[1 << 20];
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open converted");
    int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("create");
    off_t offset = 0;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0) return fail("read");
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return fail("write");
            done += w;
        }
        sync_file_range(out, offset, n, SYNC_FILE_RANGE_WRITE);
        offset += n;
    }
    if (fsync(out) != 0) return fail("fsync");
    if (close(out) != 0 || close(in) != 0) return fail("close");
    if (rename(temporary, phonebook) != 0) return fail("rename");
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open directory");
    if (fsync(dir) != 0) return fail("fsync directory");
    close(dir);
    return 0;
}

// The I/O floor of an upgrade: the system calls that booklift makes, and
// no work in user space. It reads PHONEBOOK in pieces of the tool's file
// buffer, writes CONVERTED_SIZE bytes (of a buffer that is never filled)
// into a file beside it in pieces of the same size, starting the write-back
// of each 1 MiB written, writes OUTPUT_SIZE bytes to standard output in
// pieces of the tool's output buffer (the bytes of its progress lines),
// flushes the file, puts it in PHONEBOOK's place as the tool does where the
// file system can exchange two names (exchanges the two names, looks at the
// file under PHONEBOOK's name, deletes the old file from under the
// temporary name), and flushes the renamed file and the directory.
// Linked like the tool against the C library alone.
//
// With `read-back`, it also reads the written file back whole after its
// flush, in pieces of the same size, and sums it in 64-bit words (two
// running sums, as a checksum kept while writing would be compared): the
// cost of checking every byte before the replacement. With `rename`, it
// renames the file over PHONEBOOK instead, as booklift 1.3.0 did: the
// difference is the cost of the exchange and its check.
//
//   io_floor PHONEBOOK CONVERTED_SIZE OUTPUT_SIZE [read-back | rename]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The tool's own sizes (os/os.h).
constexpr std::size_t file_buffer = 256 * 1024, output_buffer = 32 * 1024, writeback_span = 1024 * 1024;

int fail(const char* what) {
    std::perror(what);
    return 1;
}

int write_all(int fd, const char* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t w = write(fd, bytes + done, size - done);
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 5 ? argv[4] : "";
    if (argc != 4 && !(argc == 5 && (std::strcmp(mode, "read-back") == 0 || std::strcmp(mode, "rename") == 0))) {
        std::fprintf(stderr, "usage: io_floor PHONEBOOK CONVERTED_SIZE OUTPUT_SIZE [read-back | rename]\n");
        return 2;
    }
    const bool read_back = std::strcmp(mode, "read-back") == 0, by_rename = std::strcmp(mode, "rename") == 0;
    const char* phonebook = argv[1];
    // Sizes and their products in 64 bits, which a 32-bit build's size_t is not.
    std::uint64_t converted_size = std::strtoull(argv[2], nullptr, 10),
                  output_size = std::strtoull(argv[3], nullptr, 10);
    // The temporary file and the directory to flush, beside the phonebook.
    static char temporary[4096], directory[4096];
    const char* slash = std::strrchr(phonebook, '/');
    std::size_t dir_length = slash ? static_cast<std::size_t>(slash - phonebook) + 1 : 0;
    if (dir_length + 16 > sizeof temporary) return fail("path");
    std::memcpy(temporary, phonebook, dir_length);
    std::memcpy(temporary + dir_length, "FLOOR.TMP", 10);
    std::memcpy(directory, phonebook, dir_length);
    std::memcpy(directory + dir_length, dir_length ? "" : ".", dir_length ? 1 : 2);

    static char in_buffer[file_buffer], out_buffer[file_buffer], lines[output_buffer];
    int in = open(phonebook, O_RDWR | O_CLOEXEC);
    if (in < 0) return fail("open phonebook");
    int out = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("create");
    // Reads and writes in the tool's rhythm: a buffer in; the converted
    // bytes out a whole buffer at a time, as many as the input read so far
    // gives; the lines out as their buffer fills.
    struct stat st;
    if (fstat(in, &st) != 0) return fail("fstat");
    const auto phonebook_size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t taken = 0, written = 0, since_writeback = 0, printed = 0;
    bool ended = false;
    while (written < converted_size) {
        if (!ended) {
            ssize_t n = read(in, in_buffer, sizeof in_buffer);
            if (n < 0) return fail("read");
            ended = n == 0;
            taken += static_cast<std::uint64_t>(n);
        }
        std::uint64_t due = ended || phonebook_size == 0 ? converted_size : converted_size * taken / phonebook_size;
        while (due - written >= file_buffer || (ended && written < converted_size)) {
            std::size_t piece = converted_size - written < file_buffer
                                    ? static_cast<std::size_t>(converted_size - written)
                                    : file_buffer;
            if (write_all(out, out_buffer, piece) != 0) return fail("write");
            written += piece;
            since_writeback += piece;
            if (since_writeback >= writeback_span) {
                sync_file_range(out, static_cast<off_t>(written - since_writeback), static_cast<off_t>(since_writeback),
                                SYNC_FILE_RANGE_WRITE);
                since_writeback = 0;
            }
            std::uint64_t lines_due = output_size * written / converted_size;
            while (lines_due > printed && lines_due - printed >= output_buffer) {
                if (write_all(1, lines, output_buffer) != 0) return fail("write output");
                printed += output_buffer;
            }
        }
    }
    if (output_size > printed && write_all(1, lines, static_cast<std::size_t>(output_size - printed)) != 0)
        return fail("write output");
    if (fsync(out) != 0) return fail("fsync");
    if (read_back) {
        unsigned long long sum = 0, sum_of_sums = 0;
        for (std::size_t at = 0; at < converted_size;) {
            ssize_t n = pread(out, in_buffer, sizeof in_buffer, static_cast<off_t>(at));
            if (n <= 0) return fail("read back");
            for (std::size_t i = 0; i + 8 <= static_cast<std::size_t>(n); i += 8) {
                unsigned long long word;
                std::memcpy(&word, in_buffer + i, 8);
                sum += word;
                sum_of_sums += sum;
            }
            at += static_cast<std::size_t>(n);
        }
        if (sum_of_sums == 1) std::fputc(' ', stderr); // keeps the sums from being optimised away
    }
    if (close(in) != 0 || close(out) != 0) return fail("close");
    if (by_rename) {
        if (rename(temporary, phonebook) != 0) return fail("rename");
    } else {
        constexpr unsigned exchange = 2; // RENAME_EXCHANGE
        if (syscall(SYS_renameat2, AT_FDCWD, temporary, AT_FDCWD, phonebook, exchange) != 0) return fail("exchange");
        struct stat named;
        if (lstat(phonebook, &named) != 0) return fail("look");
        if (unlink(temporary) != 0) return fail("unlink");
    }
    // The file under its new name, then the directory, as the tool flushes them.
    int renamed = open(phonebook, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (renamed < 0) return fail("open renamed");
    if (fsync(renamed) != 0) return fail("fsync renamed");
    close(renamed);
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open directory");
    if (fsync(dir) != 0) return fail("fsync directory");
    close(dir);
    return 0;
}

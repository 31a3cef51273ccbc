// The I/O floor of an upgrade on DOS: BOOKLIFT.COM's int 21h work and none
// of its conversion, through the same DOS layer. It opens the phonebook,
// reads it through a buffer of the tool's size, creates QUORVANE.TMP beside
// it and writes the converted size into it through a buffer of the same size
// (the bytes never filled), writes OUTPUT bytes to standard output in pieces
// of the tool's output buffer, commits the file, closes both, and replaces
// the phonebook by renames, as the tool does.
//
// With R, it also reads QUORVANE.TMP back whole after the commit, in pieces
// of the same size, and sums it in four-byte words (two running sums, as a
// checksum kept while writing would be compared): the cost of checking
// every byte before the replacement.
//
//   DOSFLOOR PHONEBOOK OUTPUT [R]
#include <cstddef>
#include <cstdint>

#include "os.h"
#include "os_paths.h"

namespace {

unsigned long number_of(const char* text) {
    unsigned long n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + static_cast<unsigned long>(*text - '0');
    return n;
}

unsigned char in_buffer[os_file_buffer_size], out_buffer[os_file_buffer_size], lines[os_output_buffer_size];

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    static char temporary[os_path_max], backup[os_path_max];
    if (!path_beside(argv[1], "QUORVANE.TMP", temporary) || !path_beside(argv[1], "QUORVANE.BAK", backup)) return 3;
    const unsigned long output = number_of(argv[2]);
    os_file book, made;
    if (os_open_existing(argv[1], &book) != 0) return 4;
    std::size_t got = 0;
    if (os_read(&book, in_buffer, os_file_buffer_size, &got) != 0 || got < 55) return 5;
    const unsigned long entries = in_buffer[42] | static_cast<unsigned long>(in_buffer[43]) << 8;
    const unsigned long converted = 101 + 247 * entries;
    if (os_create_beside(temporary, backup, &book, &made) != 0) return 6;
    unsigned long written = 0, printed = 0;
    while (written < converted) {
        std::size_t piece = converted - written < os_file_buffer_size ? converted - written : os_file_buffer_size;
        std::size_t stored = 0;
        if (os_write(&made, out_buffer, piece, &stored) != 0) return 7;
        written += piece;
        if (got == os_file_buffer_size && os_read(&book, in_buffer, os_file_buffer_size, &got) != 0) return 8;
        // The lines due by now, in 32-bit arithmetic (DOS has no 64-bit division).
        unsigned long share = written / (converted / 1024 + 1); // of 1024
        while (printed + os_output_buffer_size <= output / 1024 * share) {
            if (os_write_stdout(lines, os_output_buffer_size) != 0) return 9;
            printed += os_output_buffer_size;
        }
    }
    if (output > printed && os_write_stdout(lines, output - printed) != 0) return 9;
    if (os_flush(&made) != 0) return 10;
    if (argc > 3 && argv[3][0] == 'R') {
        std::uint32_t sum = 0, sum_of_sums = 0;
        for (unsigned long at = 0; at < converted; at += os_file_buffer_size) {
            std::size_t back = 0;
            if (os_read_at(&made, at, in_buffer, os_file_buffer_size, &back) != 0 || back == 0) return 14;
            for (std::size_t i = 0; i + 4 <= back; i += 4) {
                std::uint32_t word;
                __builtin_memcpy(&word, in_buffer + i, 4);
                sum += word;
                sum_of_sums += sum;
            }
        }
        if (sum_of_sums == 1) return 15; // keeps the sums from being optimised away
    }
    if (os_close(&made) != 0 || os_close(&book) != 0) return 11;
    bool left_beside = false;
    if (os_replace(temporary, &made, argv[1], backup, &left_beside) != 0) return 12;
    if (os_flush_replacement(argv[1]) != 0) return 13;
    return 0;
}

// What Windows keeps of a phonebook beside its bytes, carried onto the run's
// file, on the OS layer's calls alone.
#include "os_carry.h"

int os_carry_over(const os_file* keep, const os_char* path, os_file* made) {
    // 1. An encrypted phonebook's file must be encrypted before any of its
    // content is written.
    if (int e = os_check_encryption(keep, made); e != 0) return e;
    // 2. Its access takes its directory's where the phonebook's does.
    if (int e = os_copy_inheritance(keep, made); e != 0) return e;
    // 3. Compressed before anything is written, so that all of it is.
    if (int e = os_copy_compression(keep, made); e != 0) return e;
    // 4. Every named stream, each on the disk before the file replaces the
    // phonebook.
    for (std::size_t i = 0; i < os_stream_count(); ++i)
        if (int e = os_copy_stream(i, keep, path, made); e != 0) return e;
    // 5. The creation time, then the hidden, system, not-content-indexed and
    // archive marks.
    if (int e = os_copy_creation_time(keep, made); e != 0) return e;
    return os_copy_marks(keep, made);
}

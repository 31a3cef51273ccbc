// Buffered reading and writing of a file through a fixed buffer that the
// caller owns, built on the OS layer's calls alone, so it is the same on
// every platform. A stream reads or writes, never both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os.h"

struct os_stream {
    os_file file;
    unsigned char* buffer;
    std::size_t capacity;
    std::size_t begin;     // reading: first unread byte in the buffer
    std::size_t end;       // reading: end of the bytes read; writing: bytes waiting
    std::uint64_t offset;  // where the buffer's first byte lies in the file;
                           // writing: also how many bytes reached the file
    bool drained;          // reading: the file has no more bytes
};

// Makes a stream of the open `file` and `buffer`, starting at the file's
// current position (its start).
os_stream stream_of(os_file file, unsigned char* buffer, std::size_t capacity);

// Copies the next `size` bytes of the file into `out`; `*got` tells how many
// came, fewer only at the end of the file. Returns 0 or the OS layer's error.
int stream_read(os_stream* stream, void* out, std::size_t size, std::size_t* got);

// Adds `size` bytes to the file; a full buffer is written out (whole buffers,
// so writes stay aligned to the file system's blocks) and its write-back to
// the disk begins. Returns 0 or the error of a write-out that failed, after
// which the stream is spent and `offset` tells how many bytes reached the
// file.
int stream_write(os_stream* stream, const void* bytes, std::size_t size);

// Writes out whatever waits in the buffer. Returns 0 or the error.
int stream_drain(os_stream* stream);

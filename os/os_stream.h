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
    std::size_t begin;             // reading: first unread byte in the buffer
    std::size_t end;               // reading: end of the bytes read; writing: bytes waiting
    std::uint64_t offset;          // where the buffer's first byte lies in the file;
                                   // writing: also how many bytes reached the file
    bool file_ended;               // reading: the file has no more bytes
    std::size_t writeback_span;    // writing: write-back is started over spans this long
    std::size_t writeback_waiting; // writing: bytes written out since it was last started
};

// Makes a stream of the open `file` and `buffer`, starting at the file's
// current position (its start).
os_stream stream_of(os_file file, unsigned char* buffer, std::size_t capacity);

// Copies the next `size` bytes of the file into `out`; `*got` tells how many
// came, fewer only at the end of the file. Returns 0 or the OS layer's error.
int stream_read(os_stream* stream, void* out, std::size_t size, std::size_t* got);

// How many whole records of `size` bytes wait unread in the buffer, which
// stream_take can take without a call to the file.
inline std::size_t stream_records(const os_stream* stream, std::size_t size) {
    return (stream->end - stream->begin) / size;
}

// Takes the next `size` bytes, all of them waiting in the buffer, and
// returns where they lie; good until the next call that reads.
inline const unsigned char* stream_take(os_stream* stream, std::size_t size) {
    const unsigned char* at = stream->buffer + stream->begin;
    stream->begin += size;
    return at;
}

// Makes the next `size` bytes of the file readable in one piece and sets
// `*at` to where they lie: in the stream's buffer, so that nothing is copied,
// or in `spare` (`size` bytes) where they cross the buffer's end. Otherwise
// as stream_read; what `*at` shows is good until the next call. The common
// case is inline, as it runs once a record.
int stream_next_from_file(os_stream* stream, std::size_t size, unsigned char* spare, const unsigned char** at,
                          std::size_t* got);
inline int stream_next(os_stream* stream, std::size_t size, unsigned char* spare, const unsigned char** at,
                       std::size_t* got) {
    if (stream->end - stream->begin < size) return stream_next_from_file(stream, size, spare, at, got);
    *at = stream_take(stream, size);
    *got = size;
    return 0;
}

// Adds `size` bytes to the file; a full buffer is written out (whole buffers,
// so writes stay aligned to the file system's blocks), and each time a span
// of written-out bytes is complete, its write-back to the disk begins.
// Returns 0 or the error of a write-out that failed, after which the stream
// is spent and `offset` tells how many bytes reached the file.
int stream_write(os_stream* stream, const void* bytes, std::size_t size);

// Where the next `size` bytes for the file can be made in one piece: in the
// stream's buffer, so that nothing is copied, or in `spare` (`size` bytes)
// where they would cross the buffer's end. Make them there, then add them
// with stream_put.
inline unsigned char* stream_room(os_stream* stream, std::size_t size, unsigned char* spare) {
    return stream->capacity - stream->end >= size ? stream->buffer + stream->end : spare;
}

// Adds the `size` bytes made at `at`, where stream_room said. Returns as
// stream_write.
inline int stream_put(os_stream* stream, const unsigned char* at, std::size_t size) {
    if (at != stream->buffer + stream->end) return stream_write(stream, at, size);
    stream->end += size;
    return 0;
}

// How many whole records of `size` bytes fit in the buffer's room, which
// stream_make can give without a call to the file.
inline std::size_t stream_room_records(const os_stream* stream, std::size_t size) {
    return (stream->capacity - stream->end) / size;
}

// Adds the next `size` bytes, which fit in the buffer's room, and returns
// where to make them; they must be made before the next call that writes.
inline unsigned char* stream_make(os_stream* stream, std::size_t size) {
    unsigned char* at = stream->buffer + stream->end;
    stream->end += size;
    return at;
}

// Writes out whatever waits in the buffer. Returns 0 or the error.
int stream_drain(os_stream* stream);

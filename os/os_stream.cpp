#include "os_stream.h"

#include <cstring>

os_stream stream_of(os_file file, unsigned char* buffer, std::size_t capacity) {
    return os_stream{file, buffer, capacity, 0, 0, 0, false, os_writeback_span, 0};
}

// Reads the next buffer's worth, once every byte of the buffer is used.
static int refill(os_stream* s) {
    s->offset += s->end;
    s->begin = s->end = 0;
    int e = os_read(&s->file, s->buffer, s->capacity, &s->end);
    // os_read returns less than asked only at the end of the file.
    if (e == 0 && s->end < s->capacity) s->file_ended = true;
    return e;
}

int stream_read(os_stream* s, void* out, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (s->begin == s->end) {
            if (s->file_ended) break;
            if (int e = refill(s); e != 0) {
                *got = done;
                return e;
            }
            continue;
        }
        std::size_t n = s->end - s->begin;
        if (n > size - done) n = size - done;
        std::memcpy(p + done, s->buffer + s->begin, n);
        s->begin += n;
        done += n;
    }
    *got = done;
    return 0;
}

int stream_next_from_file(os_stream* s, std::size_t size, unsigned char* spare, const unsigned char** at,
                          std::size_t* got) {
    // A buffer used up to its end is refilled first, so that a record that
    // starts at a buffer's start is read in place too.
    if (s->begin == s->end && !s->file_ended) {
        if (int e = refill(s); e != 0) {
            *got = 0;
            return e;
        }
        if (s->end - s->begin >= size) return stream_next(s, size, spare, at, got);
    }
    *at = spare;
    return stream_read(s, spare, size, got);
}

int stream_drain(os_stream* s) {
    if (s->end == 0) return 0;
    std::size_t size = s->end;
    s->end = 0;
    std::size_t stored = 0;
    int e = os_write(&s->file, s->buffer, size, &stored);
    s->offset += stored;
    if (e != 0) return e;
    s->writeback_waiting += size;
    if (s->writeback_waiting >= s->writeback_span) {
        os_start_writeback(&s->file, s->offset - s->writeback_waiting, s->writeback_waiting);
        s->writeback_waiting = 0;
    }
    return 0;
}

int stream_write(os_stream* s, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        if (s->end == s->capacity) {
            int e = stream_drain(s);
            if (e != 0) return e;
        }
        std::size_t n = s->capacity - s->end;
        if (n > size) n = size;
        std::memcpy(s->buffer + s->end, p, n);
        s->end += n;
        p += n;
        size -= n;
    }
    return 0;
}

#include "os_stream.h"

#include <cstring>

os_stream stream_of(os_file file, unsigned char* buffer, std::size_t capacity) {
    return os_stream{file, buffer, capacity, 0, 0, 0, false};
}

int stream_read(os_stream* s, void* out, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (s->begin == s->end) {
            if (s->drained) break;
            s->offset += s->end;
            s->begin = s->end = 0;
            int e = os_read(&s->file, s->buffer, s->capacity, &s->end);
            if (e != 0) {
                *got = done;
                return e;
            }
            // os_read returns less than asked only at the end of the file.
            if (s->end < s->capacity) s->drained = true;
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

int stream_drain(os_stream* s) {
    if (s->end == 0) return 0;
    std::size_t size = s->end;
    s->end = 0;
    std::size_t stored = 0;
    int e = os_write(&s->file, s->buffer, size, &stored);
    s->offset += stored;
    if (e != 0) return e;
    os_start_writeback(&s->file, s->offset - size, size);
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

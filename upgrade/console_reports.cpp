#include "console_reports.h"

#include <cstring>

#include "os.h"
#include "phonebook_records.h"

// Output waiting for standard output when it is not a terminal.
static unsigned char pending[os_output_buffer_size];
static std::size_t pending_size;
static bool line_by_line;

[[noreturn]] static void end_interrupted() { os_exit(status_interrupted); }

void console_start() {
    if (os_start_process(end_interrupted) != 0) os_exit(status_fatal);
    pending_size = 0;
    line_by_line = os_stdout_is_terminal();
}

// Writes out the buffer; returns 0 or the OS layer's error number.
static int write_pending() {
    std::size_t size = pending_size;
    pending_size = 0;
    if (size == 0) return 0;
    return os_write_stdout(pending, size);
}

// Adds bytes to the output; returns 0 or the error of a write that was due.
static int put(const void* bytes, std::size_t size) {
    if (size <= sizeof pending - pending_size) { // nearly always: one copy
        std::memcpy(pending + pending_size, bytes, size);
        pending_size += size;
        return 0;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        if (pending_size == sizeof pending) {
            int e = write_pending();
            if (e != 0) return e;
        }
        std::size_t n = sizeof pending - pending_size;
        if (n > size) n = size;
        std::memcpy(pending + pending_size, p, n);
        pending_size += n;
        p += n;
        size -= n;
    }
    return 0;
}

static int put_text(const char* text) { return put(text, std::strlen(text)); }

// Ends a line; to a terminal the line goes out now.
static int put_line_end() {
    int e = put("\r\n", 2);
    if (e == 0 && line_by_line) e = write_pending();
    return e;
}

void flush_checked(Location where) {
    int e = write_pending();
    if (e != 0) io_abort(e, where);
}

void print_checked_line(const char* text, Location where) {
    int e = put_text(text);
    if (e == 0) e = put_line_end();
    if (e != 0) io_abort(e, where);
}

// Names are mostly short: such a line is put with one copy of a fixed size,
// which the compiler makes a few moves (a copy of the name's own length is
// a call). The bytes copied past the line lie past what is pending, so the
// next line overwrites them and they are never written out.
constexpr std::size_t short_name = 32;

// A line's end, as bytes: it is no text of its own.
constexpr unsigned char line_end[2] = {'\r', '\n'};

// Makes at `line`, which has room for short_name + 2 bytes, the line of the
// counted text `name`, `length` (at most short_name) characters long; returns
// where the next line goes.
static inline unsigned char* short_line(unsigned char* line, const unsigned char* name, std::size_t length) {
    std::memcpy(line, name + 1, short_name);
    std::memcpy(line + length, line_end, sizeof line_end);
    return line + length + 2;
}

void print_progress(const unsigned char* name, std::size_t room, Location where) {
    std::size_t length = name[0];
    if (length > room) length = room;
    if (!line_by_line && length <= short_name && room >= short_name &&
        sizeof pending - pending_size >= short_name + 2) {
        pending_size = static_cast<std::size_t>(short_line(pending + pending_size, name, length) - pending);
        return;
    }
    int e = put(name + 1, length);
    if (e == 0) e = put_line_end();
    if (e != 0) io_abort(e, where);
}

void print_entry_names(const unsigned char* entries, std::size_t count, Location where) {
    constexpr std::size_t room = old_entry_size - 1 - entry_name_offset;
    static_assert(room >= short_name);
    const unsigned char* name = entry_name(entries);
    const unsigned char* const end = name + count * old_entry_size;
    while (name != end) {
        // Redirected, short names go into the buffer by the copy above, in a
        // loop of their own, as many as surely fit (a short name's line is
        // at most short_name + 2 bytes), until a name is long.
        if (!line_by_line) {
            std::size_t fit = (sizeof pending - pending_size) / (short_name + 2);
            auto left = static_cast<std::size_t>(end - name) / old_entry_size;
            const unsigned char* const stop = name + (left < fit ? left : fit) * old_entry_size;
            unsigned char* line = pending + pending_size;
            for (; name != stop && name[0] <= short_name; name += old_entry_size)
                line = short_line(line, name, name[0]);
            pending_size = static_cast<std::size_t>(line - pending);
            if (name == end) return;
        }
        // A long name, a full buffer or a terminal: the line the whole way.
        print_progress(name, room, where);
        name += old_entry_size;
    }
}

void print_usage() {
    put_text("Quorvane phonebook upgrade tool from 0.34,0.35,0.36,0.37 --=> 0.38\r\n");
    put_text("\nSyntax: BOOKLIFT phonebook.fon\r\n");
    write_pending(); // a usage that cannot be shown changes nothing
    os_exit(0);
}

void report_fatal(const char* message) {
    put_text("Fatal: ");
    put_text(message);
    put_text("\n\n\r\n");
    write_pending(); // the status tells the failure even if this is lost
    os_exit(status_fatal);
}

// Writes `value` as `digits` digits in `base`, upper case, leading zeros.
static void put_number(unsigned value, unsigned base, int digits) {
    char text[8];
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = "0123456789ABCDEF"[value % base];
        value /= base;
    }
    put(text, static_cast<std::size_t>(digits));
}

void io_abort(int code, Location where) {
    // Lines still waiting go out first, if they can, so the report follows them.
    put_text("Runtime error ");
    put_number(static_cast<unsigned>(code), 10, 3);
    put_text(" at ");
    put_number(where >> 16, 16, 4);
    put_text(":");
    put_number(where & 0xFFFF, 16, 4);
    put_text(".\r\n");
    write_pending();
    os_exit(code);
}

void end_unreported(int status) { os_exit(status); }

void end_run(Location where) {
    flush_checked(where);
    os_exit(0);
}

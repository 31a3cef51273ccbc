// Everything the tool prints, and every way its run ends. Output goes to
// standard output only: line by line to a terminal, through a fixed buffer
// otherwise, so that a long run costs few writes.
#pragma once

#include <cstddef>
#include <cstdint>

// The fatal messages.
constexpr const char fatal_open_phonebook[] = "Could not open phonebook";
constexpr const char fatal_header_read[] = "Error in start of phonebook";
constexpr const char fatal_create_temporary[] = "Could not create temporary file";
constexpr const char fatal_header_write[] = "Could not write header";
constexpr const char fatal_entry_read[] = "Error in phonebook, maybe wrong version";
constexpr const char fatal_entry_write[] = "Could not write entry";

constexpr const char refusal_038[] = "This is allready a 0.38 phonebook  /O to overwrite warning";

constexpr int status_fatal = 1;
constexpr int status_interrupted = 255;

// A location printed by io_abort, as segment << 16 | offset.
using Location = std::uint32_t;

// Readies the process (see os_start_process), routing a user interrupt to
// the ending with status 255, and prepares the output: line by line or
// buffered, by what standard output is. Call once, before anything else.
// Where the process cannot be readied, ends the run with status 1, printing
// nothing and opening nothing.
void console_start();

// Prints the usage; ends the run with status 0.
[[noreturn]] void print_usage();

// Prints `text` and CR LF. If standard output fails, ends the run with
// io_abort at `where`.
void print_checked_line(const char* text, Location where);

// Prints the counted text `name` as one line: as many characters as its
// length byte says, but no more than `room` (the bytes its record holds after
// the length byte). Checked like print_checked_line.
void print_progress(const unsigned char* name, std::size_t room, Location where);

// Prints the names of `count` old entries that follow each other from
// `entries` on, one a line, as print_progress does with each entry's name
// and the room its entry holds; with less work a name.
void print_entry_names(const unsigned char* entries, std::size_t count, Location where);

// Writes out whatever output is buffered; if that fails, ends the run with
// io_abort at `where`. Afterwards every line printed so far has reached
// standard output.
void flush_checked(Location where);

// Prints "Fatal: ", `message` and 10 10 13 10, ignoring any write failure;
// ends the run with status 1.
[[noreturn]] void report_fatal(const char* message);

// Prints "Runtime error NNN at SSSS:OOOO." and CR LF, ignoring any write
// failure; ends the run with status `code` (1 to 255).
[[noreturn]] void io_abort(int code, Location where);

// Ends the run with `status`, printing nothing: for output that must not be
// written at all.
[[noreturn]] void end_unreported(int status);

// Writes out buffered output (io_abort at `where` if that fails); ends the
// run with status 0.
[[noreturn]] void end_run(Location where);

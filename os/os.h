// The tool's only door to the operating system. Every call returns 0 on
// success or an error number in the tool's DOS-style numbering (1 to 255),
// named below. One implementation per platform; tests link a double instead,
// which can make any call fail.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using os_char = wchar_t;
#define OS_TEXT(s) L##s
#else
using os_char = char;
#define OS_TEXT(s) s
#endif

// Characters that end a directory part of a path on this platform.
extern const os_char os_path_separators[];

// What differs by platform, in one place.
// - os_path_max: the longest path the tool handles, terminator included.
// - os_file_buffer_size: the phonebook is read, and the temporary file
//   written, through buffers of this size: whole file-system blocks, few
//   system calls.
// - os_output_buffer_size: redirected output is written in pieces of this
//   size, so that a phonebook of 65,535 entries needs few writes.
// - os_writeback_span: the temporary file's write-back to the disk is
//   started over spans of this size while the run goes on, so that the
//   final flush has little left to wait for; larger spans cost fewer calls.
#ifdef BOOKLIFT_DOS
// One 64 KiB segment holds the program, its data and its stack; DOS paths
// are at most 128 bytes; DOS starts no write-back of its own accord. DOSBox
// charges a read or write by the call, not by the byte, so the buffers are
// as large as the segment allows (the linker script checks that it does).
constexpr std::size_t os_path_max = 128;
constexpr std::size_t os_file_buffer_size = std::size_t{20} * 1024;
constexpr std::size_t os_output_buffer_size = std::size_t{6} * 1024;
constexpr std::size_t os_writeback_span = os_file_buffer_size;
#else
constexpr std::size_t os_path_max = 4096;
constexpr std::size_t os_file_buffer_size = std::size_t{256} * 1024;
constexpr std::size_t os_output_buffer_size = std::size_t{32} * 1024;
constexpr std::size_t os_writeback_span = std::size_t{1024} * 1024;
#endif

// An open file, and what the tool must know of it: which file it is, and
// its permission bits and owner, to hand them on to the file that replaces it.
struct os_file {
    std::intptr_t handle;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint32_t mode;
    std::uint32_t owner;
    std::uint32_t group;
};

// The error numbers, DOS's own for the errors DOS knew; Windows keeps them
// too. Every number a run can report is one of these (the documents' test
// holds the man page and the README.TXT files to this list), or, on DOS and
// Windows, another number of the system's own, passed on as it comes.
// clang-format off
constexpr int os_invalid_function = 1;    // the file system has no such call (os_exchange)
constexpr int os_file_not_found = 2;
constexpr int os_path_not_found = 3;      // also: a name too long, a loop of links
constexpr int os_too_many_open_files = 4;
constexpr int os_access_denied = 5;       // also: not a regular file, read-only, in use
constexpr int os_invalid_handle = 6;      // a closed standard output
constexpr int os_out_of_memory = 8;       // also: more attribute names than the system lists at once
constexpr int os_not_same_device = 17;
// A file the run made is no longer what it wrote: another program has used
// it. DOS's "sharing violation", the error of a file another program uses.
constexpr int os_not_this_file = 32;
constexpr int os_short_write = 101;       // a write that stored fewer bytes than asked: a full disk
constexpr int os_broken_pipe = 109;       // the reader of the output is gone
// Device faults are 150 plus DOS's fault number: the ones named here, and
// up to os_general_failure.
constexpr int os_write_protected = 150;
constexpr int os_drive_not_ready = 152;
constexpr int os_write_fault = 160;       // a device that took fewer bytes than given
constexpr int os_general_failure = 162;   // any other failure of the device or the system
// clang-format on

// Follows the symbolic links that `path` ends in, through any chain of
// them, and puts the path of the file they lead to in `out` (a path that is
// no link is copied as it is), so that the file itself is upgraded and the
// links stay links. A link that leads nowhere or round in a loop fails.
int os_resolve(const os_char* path, os_char (&out)[os_path_max]);

// True when standard output is the file at `path` itself, by identity,
// whatever name, link or mode it was opened by. False where that cannot be
// told.
bool os_stdout_is(const os_char* path);

// True when standard output is the open file `file` itself. False where
// that cannot be told.
bool os_stdout_is_open(const os_file* file);

// Waits until no other run holds `directory`, then holds it until the
// process ends, so that runs in one directory, which share its temporary
// file, take their turns. A file system that keeps no locks is not an error:
// there the run goes on without waiting. Where the platform can, the calls
// on files in that directory work from then on in the directory held, even
// if it is renamed or replaced by another under its path meanwhile; every
// later path the run passes lies in it.
int os_hold_directory(const os_char* directory);

// Opens the existing regular file `path` for reading and writing, from its
// start. Anything that is not a regular file (a directory, a device, a pipe)
// is refused with 5 without being opened.
int os_open_existing(const os_char* path, os_file* out);

// Takes the names of the extended attributes of the open file `file` (the
// phonebook, an ACL among them), which os_create_beside copies to the file it
// makes, so that attributes that could not all be copied stop the run before
// anything is made: 8 where the names do not fit the room the tool has for
// them (the most the system lists at once), or the error of the look. Where
// the platform or the file system keeps no such attributes, 0 and no names.
int os_list_attributes(os_file* file);

// Creates the regular file `path` new and exclusively, open for reading and
// writing. A regular file already there (left by an earlier run) is removed
// first, never written through: it may be another name of some other file,
// or belong to another user. Refuses, with 5 and without changing it, a
// `path` that is no regular file, that is a link, or that is the same file as
// `keep` (so that a phonebook is never its own temporary file), and a
// directory where a cut finish left its backup `backup` (os_replace): that
// backup and the temporary file beside it may be the only copies of a
// phonebook whose name is missing. From here until the process ends, the
// platform keeps what tells the new file from any other (os_names_file),
// even once it is closed: its identity never passes to a file made anew. The new file belongs to the running user and gets
// the permission bits of `keep`, and its owner and its group, each where the
// process may give them, and the attributes os_list_attributes took, each
// where the file system keeps it; it gives nobody more access than `keep`
// does (no ACL that its directory hands down where `keep` has none). Where
// the owner could not be given, the old owner keeps her access by an ACL
// entry of her own; where the file system takes no ACL, it fails with 5. On
// failure nothing it made is left behind.
int os_create_beside(const os_char* path, const os_char* backup, const os_file* keep, os_file* out);

// Reads up to `size` bytes into `buffer`, retrying until `size` bytes came or
// the file ended; `*got` tells how many came.
int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got);

// Writes all `size` bytes, or fails: 101 when the file took fewer. `*stored`
// tells how many reached the file, on failure too.
int os_write(os_file* file, const void* buffer, std::size_t size, std::size_t* stored);

// Asks the system to start writing `size` bytes from `offset` of `file` to
// the disk now rather than later, so that os_flush has less left to wait for.
// Only a hint: it cannot fail, and does nothing where there is no such call.
void os_start_writeback(os_file* file, std::uint64_t offset, std::size_t size);

// Forces what was written to `file` onto stable storage.
int os_flush(os_file* file);

// The length of the open file `file` as it stands now, into `*length`.
int os_length(os_file* file, std::uint64_t* length);

// Reads up to `size` bytes from `offset` of the open file `file`, as
// os_read does; `*got` tells how many came. Where the file's position is
// afterwards is not said: for checks once the writing is done.
int os_read_at(os_file* file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got);

// Returns 0 when `path` leads to the file `file` that os_create_beside made,
// open or closed since, and os_not_this_file when another file has been put
// under that name (another program, or another build's run that does not see
// this one's hold, removed it and made its own), or the error of the look
// (os_file_not_found where nothing is there). Where files have no identity
// (DOS), the file under `path` must be as long as what was written to
// `file` and begin with the same bytes.
int os_names_file(const os_char* path, os_file* file);

// Closes `file`; its handle is invalid afterwards whatever the result.
int os_close(os_file* file);

// Puts the file `from`, which the run wrote and closed as `file`, in the
// place of `to`, in the directory both lie in, as that directory's file
// system needs, and only the run's own file: another program may put a file
// of its own under `from` at any moment, and it is never put in place.
// Where a rename over a file is one step on the disk, it is one step
// (os_replace_in_one_step): afterwards `to` names the old file or the new
// one, never neither. Where it is not (FAT and its kin, DOS), the old file
// steps aside under `backup` beside it, the new one takes its name and the
// old one goes (os_replace_by_renames), each step on stable storage before
// the next: at every moment `to`, or else `backup`, names a whole old file,
// until `to` names the new one. A failure leaves `to` naming the old file,
// or where that could not be undone either, `*left_beside` true: the old
// file waits beside the new one, under `backup` (by renames) or `from` (in
// one step). Where the platform tries again while another
// program has `to` open (Windows), each try is the whole sequence, checks
// included.
int os_replace(const os_char* from, os_file* file, const os_char* to, const os_char* backup, bool* left_beside);

// Forces the replacement of `to` (os_replace) onto stable storage, as it
// was made: after one rename, the file under `to`, its bytes and its entry,
// then the entries of its directory; after the renames with the backup,
// whose own steps were each flushed, the backup's deletion (the directory,
// then where the file system needs it all that it holds), so that no step of
// the finish is left to chance. A file system that cannot flush is not an
// error.
int os_flush_replacement(const os_char* to);

// The calls the replacements are made of (os_renames.h), which every
// platform has:
//
// Renames the file `from` to `to`, which must not exist: a file there
// (another run's backup) is never replaced.
int os_rename(const os_char* from, const os_char* to);

// Renames the file `from` over the file `to`, which it replaces in one step.
int os_rename_over(const os_char* from, const os_char* to);

// Exchanges the names of the files `from` and `to` in one step, or fails
// with os_invalid_function, changing nothing, where the file system has no
// such step.
int os_exchange(const os_char* from, const os_char* to);

// Deletes the file `path`.
int os_delete(const os_char* path);

// Forces the file that `path` names, its bytes and its entry, and then the
// entries of its directory onto stable storage, so that a rename to `path`
// is durable. A file system that cannot do this is not an error.
int os_flush_entry(const os_char* path);

// Writes all `size` bytes to standard output, or fails: 101 when it took fewer.
int os_write_stdout(const void* buffer, std::size_t size);

// True when standard output is a terminal (so lines should go out at once).
bool os_stdout_is_terminal();

// Readies the process for the run: from now on a user interrupt calls
// `on_interrupt`, which must end the process; a closed pipe or a file-size
// limit makes the write fail instead of killing the process; and standard
// input, output and error, if they were closed, are held by placeholders
// that fail every write, so that no file the tool opens can take their place
// (and receive the output meant for the user). Fails when no placeholder can
// be had; then the run must open nothing.
int os_start_process(void (*on_interrupt)());

// From now on a user interrupt (and where the platform has them, a hang-up
// or a request to end) waits, so that it cannot stop the process between
// two steps that must go together; os_release_interrupts lets it act.
void os_hold_interrupts();

// Lets interrupts act again: one that came while they were held acts now,
// ending the process as it would have (`on_interrupt`, status 255).
void os_release_interrupts();

// Ends the process with `status`, releasing open files as they are.
[[noreturn]] void os_exit(int status);

// The OS layer on MS-DOS: int 21h calls from a .COM program in one 64 KiB
// segment, where a pointer's offset is all DOS needs of an address. The
// program's start-up, command line and memory functions are its runtime's
// (cmake/dos/runtime.cpp). DOS error numbers pass through as they come:
// they are the tool's numbers.
#include "os.h"
#include "os_paths.h"
#include "os_renames.h"

#include <cstring>

const char os_path_separators[] = "\\/:";

// ---- int 21h ---------------------------------------------------------------

// The registers of one DOS call: set before it (by name; the others are
// 0), read after it.
struct Dos {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
};

// The fault number of the last critical error, which the int 24h handler
// stores before it fails the call; no_fault before each call.
extern "C" volatile std::uint16_t critical_fault;
volatile std::uint16_t critical_fault;

constexpr std::uint16_t no_fault = 0xFFFF;

// Makes the DOS call `r`; returns 0, or DOS's error number: 150 plus the
// fault number for a device fault (the call failed through int 24h, which
// MS-DOS reports as 83 and FreeDOS as the error of the step that failed,
// such as 5 for a rename whose directory it could not write).
static int dos(Dos& r) {
    critical_fault = no_fault;
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
    if (!carry) return 0;
    if (critical_fault != no_fault) return os_write_protected + (critical_fault & 0xFF);
    return r.ax >= 1 && r.ax <= 255 ? r.ax : os_general_failure;
}

// The offset of `p` in the segment, which is all DOS needs of an address.
static std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Function AH with AL, or AX, as DOS numbers them.
constexpr std::uint16_t function(unsigned ah, unsigned al = 0) { return static_cast<std::uint16_t>(ah << 8 | al); }

// DOS moves at most 64 KiB less one byte a call; pieces stay well below.
constexpr std::size_t piece = 0xF000;

constexpr std::uint16_t attribute_read_only = 0x01, attribute_hidden = 0x02, attribute_system = 0x04,
                        attribute_volume = 0x08, attribute_directory = 0x10, attribute_archive = 0x20;
constexpr std::uint16_t device_bit = 0x80, console_bits = 0x03, raw_bit = 0x20;

// The attributes of `path` into `*attributes`.
static int attributes_of(const char* path, std::uint16_t* attributes) {
    Dos r{.ax = function(0x43, 0x00), .dx = offset_of(path)};
    int e = dos(r);
    *attributes = r.cx;
    return e;
}

// The device information word of `handle` into `*information`.
static int device_information(std::uint16_t handle, std::uint16_t* information) {
    Dos r{.ax = function(0x44, 0x00), .bx = handle};
    int e = dos(r);
    *information = r.dx;
    return e;
}

// Sets the device information of the device `handle` to `information`, of
// which DOS takes the low byte (the raw bit among it).
static int set_device_information(std::uint16_t handle, std::uint16_t information) {
    Dos r{.ax = function(0x44, 0x01), .bx = handle, .dx = static_cast<std::uint16_t>(information & 0xFF)};
    return dos(r);
}

static void close_handle(std::uint16_t handle) {
    Dos r{.ax = function(0x3E), .bx = handle};
    (void)dos(r);
}

// Which file `path` names, for os_file: the drive and a 64-bit hash of the
// canonical path (TRUENAME: drive, every directory, upper case), since DOS
// has no file numbers. Two names of one file give one identity.
static int identify(const char* path, os_file* out) {
    char canonical[128];
    Dos r{.ax = function(0x60), .si = offset_of(path), .di = offset_of(canonical)};
    if (int e = dos(r); e != 0) return e;
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char* c = canonical; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    out->device = static_cast<unsigned char>(canonical[0]);
    out->inode = hash;
    return 0;
}

// The file that os_create_beside made, by name and by how much was written
// to it. Under DOSBox a write into a host file goes through the host's C
// library, and a failure when its buffer reaches the disk (a full disk) is
// dropped at the close: DOS's calls all succeed while the file comes out
// short. So the file's length is checked once it is closed.
static char created_path[os_path_max];
static std::uint16_t created_handle = 0xFFFF;
static std::uint32_t created_bytes;

// DOS has no file identity: the file os_create_beside made is told from any
// other by its length and its first bytes, as they were written to it (for
// os_names_file, once it is closed too).
constexpr std::size_t compared_start = 128;
static unsigned char created_start[compared_start];

// Moves the position of `handle` to `offset` from its start, or with
// `to_end` to its end, and puts where that is into `*position`.
static int seek(std::uint16_t handle, std::uint32_t offset, bool to_end, std::uint32_t* position) {
    Dos r{.ax = function(0x42, to_end ? 0x02 : 0x00),
          .bx = handle,
          .cx = static_cast<std::uint16_t>(offset >> 16),
          .dx = static_cast<std::uint16_t>(offset)};
    int e = dos(r);
    *position = static_cast<std::uint32_t>(r.dx) << 16 | r.ax; // DX:AX
    return e;
}

// Opens `path` to read it; the handle into `*handle`.
static int open_to_read(const char* path, std::uint16_t* handle) {
    Dos r{.ax = function(0x3D, 0x00), .dx = offset_of(path)};
    int e = dos(r);
    *handle = r.ax;
    return e;
}

// The length of the closed file `path`, as the disk holds it, into `*length`.
static int length_on_disk(const char* path, std::uint32_t* length) {
    std::uint16_t handle = 0;
    if (int e = open_to_read(path, &handle); e != 0) return e;
    int e = seek(handle, 0, true, length);
    close_handle(handle);
    return e;
}

// ---- The OS layer ----------------------------------------------------------

int os_resolve(const char* path, char (&out)[os_path_max]) {
    // DOS has no links: the path names the file itself.
    return copy_path(out, 0, path) ? 0 : os_path_not_found;
}

// DOS tells nothing of the file behind a handle but that it is one.
bool os_stdout_is(const char*) { return false; }
bool os_stdout_is_open(const os_file*) { return false; }

// DOS keeps no locks (SHARE locks byte ranges of open files only): one
// program runs at a time.
int os_hold_directory(const char*) { return 0; }

int os_open_existing(const char* path, os_file* out) {
    std::uint16_t attributes = 0;
    if (int e = attributes_of(path, &attributes); e != 0) return e;
    // A read-only phonebook is refused, as DOS refuses to write it; some
    // file systems would let it be opened all the same.
    if (attributes & (attribute_directory | attribute_volume | attribute_read_only)) return os_access_denied;
    Dos r{.ax = function(0x3D, 0x02), .dx = offset_of(path)}; // read and write
    if (int e = dos(r); e != 0) return e;
    std::uint16_t handle = r.ax;
    std::uint16_t information = 0;
    if (int e = device_information(handle, &information); e != 0) {
        close_handle(handle);
        return e;
    }
    // A device (CON, NUL, a printer) is no phonebook.
    if (information & device_bit) {
        close_handle(handle);
        return os_access_denied;
    }
    if (int e = identify(path, out); e != 0) {
        close_handle(handle);
        return e;
    }
    out->handle = handle;
    out->mode = attributes;
    out->owner = 0;
    out->group = 0;
    return 0;
}

// A file's attributes are its hidden, system and archive marks, which
// os_create_beside takes from the phonebook itself.
int os_list_attributes(os_file*) { return 0; }

int os_create_beside(const char* path, const char* backup, const os_file* keep, os_file* out) {
    // A backup left by a finish that was cut short holds the old phonebook:
    // nothing is touched until the user has seen to it.
    std::uint16_t attributes = 0;
    if (!copy_path(created_path, 0, path)) return os_path_not_found;
    if (attributes_of(backup, &attributes) == 0) return os_access_denied;
    // A leftover temporary file is removed, never written through.
    if (int e = attributes_of(path, &attributes); e == 0) {
        if (attributes & (attribute_directory | attribute_volume)) return os_access_denied;
        os_file found;
        if (int f = identify(path, &found); f != 0) return f;
        if (found.device == keep->device && found.inode == keep->inode) return os_access_denied;
        Dos gone{.ax = function(0x41), .dx = offset_of(path)};
        if (int f = dos(gone); f != 0) return f;
    } else if (e != 2) {
        return e;
    }
    // Created new (fails if the name exists), with the phonebook's hidden,
    // system and archive marks; read-only it is not, or it could not be written.
    auto marks = static_cast<std::uint16_t>(keep->mode & (attribute_hidden | attribute_system | attribute_archive));
    Dos r{.ax = function(0x5B), .cx = marks, .dx = offset_of(path)};
    if (int e = dos(r); e != 0) return e;
    if (int e = identify(path, out); e != 0) {
        close_handle(r.ax);
        return e;
    }
    out->handle = r.ax;
    out->mode = keep->mode & ~static_cast<std::uint32_t>(attribute_read_only);
    created_handle = r.ax;
    created_bytes = 0;
    out->owner = 0;
    out->group = 0;
    return 0;
}

int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        auto asked = static_cast<std::uint16_t>(size - done < piece ? size - done : piece);
        auto handle = static_cast<std::uint16_t>(file->handle);
        Dos r{.ax = function(0x3F), .bx = handle, .cx = asked, .dx = offset_of(p + done)};
        if (int e = dos(r); e != 0) {
            *got = done;
            return e;
        }
        done += r.ax;
        if (r.ax < asked) break; // the end of the file
    }
    *got = done;
    return 0;
}

// Writes `size` bytes to `handle` in pieces. A write of 0 bytes would cut
// the file at its position, so none is made.
static int write_all(std::uint16_t handle, const void* buffer, std::size_t size, std::size_t* stored) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        auto asked = static_cast<std::uint16_t>(size - done < piece ? size - done : piece);
        Dos r{.ax = function(0x40), .bx = handle, .cx = asked, .dx = offset_of(p + done)};
        if (int e = dos(r); e != 0) {
            *stored = done;
            return e;
        }
        done += r.ax;
        if (r.ax < asked) { // the disk is full
            *stored = done;
            return os_short_write;
        }
    }
    *stored = done;
    return 0;
}

int os_write(os_file* file, const void* buffer, std::size_t size, std::size_t* stored) {
    auto handle = static_cast<std::uint16_t>(file->handle);
    int e = write_all(handle, buffer, size, stored);
    if (handle != created_handle) return e;
    // The run writes its file from the start, in order.
    const auto* p = static_cast<const unsigned char*>(buffer);
    for (std::size_t i = 0; i < *stored && created_bytes + i < compared_start; ++i)
        created_start[created_bytes + i] = p[i];
    created_bytes += static_cast<std::uint32_t>(*stored);
    return e;
}

void os_start_writeback(os_file*, std::uint64_t, std::size_t) {}

int os_length(os_file* file, std::uint64_t* length) {
    std::uint32_t end = 0;
    if (int e = seek(static_cast<std::uint16_t>(file->handle), 0, true, &end); e != 0) return e;
    *length = end;
    return 0;
}

int os_read_at(os_file* file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    std::uint32_t position = 0;
    if (int e = seek(static_cast<std::uint16_t>(file->handle), static_cast<std::uint32_t>(offset), false, &position);
        e != 0)
        return e;
    return os_read(file, buffer, size, got);
}

int os_names_file(const char* path, os_file*) {
    // Under DOSBox a host program may put another file under the name while
    // the handle keeps the old one: the file under the name must be as long
    // as what was written to the run's file and begin alike.
    std::size_t start = created_bytes < compared_start ? created_bytes : compared_start;
    unsigned char theirs[compared_start];
    std::size_t got = 0;
    std::uint16_t handle = 0;
    if (int e = open_to_read(path, &handle); e != 0) return e;
    os_file named = {handle, 0, 0, 0, 0, 0};
    std::uint64_t length = 0;
    int e = os_length(&named, &length);
    if (e == 0) e = os_read_at(&named, 0, theirs, start, &got);
    close_handle(handle);
    if (e != 0) return e;
    bool alike = length == created_bytes && got == start && std::memcmp(created_start, theirs, start) == 0;
    return alike ? 0 : os_not_this_file;
}

int os_flush(os_file* file) {
    auto handle = static_cast<std::uint16_t>(file->handle);
    Dos commit{.ax = function(0x68), .bx = handle};
    int e = dos(commit);
    if (e != 1) return e; // 1: no commit call before DOS 3.3
    // Closing a duplicate of the handle writes the file's buffers and its
    // directory entry out, as a commit would.
    Dos duplicate{.ax = function(0x45), .bx = handle};
    if (int f = dos(duplicate); f != 0) return f;
    Dos close{.ax = function(0x3E), .bx = duplicate.ax};
    return dos(close);
}

int os_close(os_file* file) {
    auto handle = static_cast<std::uint16_t>(file->handle);
    Dos r{.ax = function(0x3E), .bx = handle};
    file->handle = -1;
    if (int e = dos(r); e != 0) return e;
    if (handle != created_handle) return 0;
    created_handle = 0xFFFF;
    std::uint32_t length = 0;
    if (int e = length_on_disk(created_path, &length); e != 0) return e;
    return length == created_bytes ? 0 : os_short_write;
}

int os_rename(const char* from, const char* to) {
    Dos r{.ax = function(0x56), .dx = offset_of(from), .di = offset_of(to)};
    return dos(r);
}

int os_delete(const char* path) {
    Dos r{.ax = function(0x41), .dx = offset_of(path)};
    return dos(r);
}

// DOS cannot rename over a file, nor exchange two names.
int os_rename_over(const char*, const char*) { return os_access_denied; }
int os_exchange(const char*, const char*) { return os_invalid_function; }

int os_replace(const char* from, os_file* file, const char* to, const char* backup, bool* left_beside) {
    // The old file steps aside first.
    return os_replace_by_renames(from, file, to, backup, left_beside);
}

int os_flush_entry(const char*) {
    // A disk reset writes every buffer DOS holds, the directory's and the
    // FAT's included. It has no error to return: a buffer it could not
    // write shows only as the critical error it raised.
    Dos r{.ax = function(0x0D)};
    (void)dos(r);
    if (critical_fault != no_fault) return os_write_protected + (critical_fault & 0xFF);
    return 0;
}

int os_flush_replacement(const char* to) { return os_flush_entry(to); }

// The console's device information word as the run found it, where the run
// put the console in raw mode: put back at every ending. 0 where it did not.
static std::uint16_t console_found;

// Whether standard output is the console in raw mode, put so by the run or
// found so.
static bool console_raw;

// Standard output's device information word, from the start of the run.
static std::uint16_t stdout_information;

// A character device that took fewer bytes than asked has failed the write
// itself: no disk ran full. It is DOS's "write fault" (os_write_fault), the
// fault a device's driver reports through int 24h for a write it could not do.
static_assert(os_write_fault == os_write_protected + 0x0A);

// True when a key waits in the BIOS's keyboard buffer, whose head and tail
// (at 0040:001Ah and 0040:001Ch) then differ: Ctrl-C and Ctrl-Break leave
// one there.
static bool key_waiting() {
    std::uint16_t head = 0, tail = 0;
    asm volatile("pushw %%es\n\t"
                 "movw %[bios], %%es\n\t"
                 "movw %%es:0x1A, %[head]\n\t"
                 "movw %%es:0x1C, %[tail]\n\t"
                 "popw %%es"
                 : [head] "=&r"(head), [tail] "=&r"(tail)
                 : [bios] "r"(static_cast<std::uint16_t>(0x40)));
    return head != tail;
}

int os_write_stdout(const void* buffer, std::size_t size) {
    std::size_t stored = 0;
    int e = write_all(1, buffer, size, &stored);
    if (e == os_short_write && (stdout_information & device_bit)) e = os_write_fault;
    // In raw mode DOS no longer looks for Ctrl-C as it writes to the
    // console. Where a key waits, the status check of standard input (0Bh)
    // looks for it and, on Ctrl-C, ends the run through int 23h, as cooked
    // output would. Only then: DOSBox idles in that call, which after every
    // line made a run to the screen 1.6 times as long at its default speed.
    if (console_raw && key_waiting()) {
        Dos check{.ax = function(0x0B)};
        (void)dos(check); // only its look for Ctrl-C matters
    }
    return e;
}

bool os_stdout_is_terminal() {
    std::uint16_t information = 0;
    return device_information(1, &information) == 0 && (information & device_bit) && (information & console_bits);
}

// ---- Interrupts and the end ------------------------------------------------

static void (*interrupt_handler)();

extern "C" [[noreturn]] void dos_interrupted() {
    interrupt_handler();
    os_exit(255); // on_interrupt ends the process; this is never reached
}

// Whether interrupts act (0), wait (1), or wait and one came (2): int 23h
// looks at it before anything else.
extern "C" volatile std::uint8_t interrupts_held;
volatile std::uint8_t interrupts_held;

void os_hold_interrupts() { interrupts_held = 1; }

void os_release_interrupts() {
    bool came = interrupts_held == 2;
    interrupts_held = 0;
    if (came) interrupt_handler();
}

// int 23h, Ctrl-C and Ctrl-Break: DOS calls it on the program's stack, and
// the program may end from it. The data segment is made the program's own.
// While interrupts wait, it notes that one came and returns by IRET, which
// has DOS go on with the call it was in, every register as it was.
// int 24h, a critical error (a write-protected disk, a drive not ready):
// the fault number is kept and the call fails (AL = 3), so that no question
// is ever put to the user; it changes no register DOS relies on.
asm(R"(
    .text
dos_int23:
    cmpb $0, %cs:interrupts_held
    je 1f
    movb $2, %cs:interrupts_held
    iretw
1:
    pushw %cs
    popw %ds
    pushw %cs
    popw %es
    movzwl %sp, %esp
    calll dos_interrupted
dos_int24:
    movw %di, %cs:critical_fault
    movb $3, %al
    iretw
)");
extern "C" char dos_int23[], dos_int24[];

static void set_vector(unsigned number, const void* handler) {
    Dos r{.ax = function(0x25, number), .dx = offset_of(handler)};
    (void)dos(r);
}

int os_start_process(void (*on_interrupt)()) {
    // DOS gives every program its standard handles; the vectors are DOS's
    // again when the program ends.
    interrupt_handler = on_interrupt;
    set_vector(0x23, dos_int23);
    set_vector(0x24, dos_int24);
    // In its cooked mode the console stops writing at byte 1A (FreeDOS
    // does), which names may hold: the run has it in raw mode, which writes
    // every byte as it is. The mode belongs to the console's open file,
    // which the shell shares, so os_exit puts it back at every ending; it is
    // recorded before the change, so that an ending during the change puts
    // it back too. A console that keeps its mode is written in cooked mode.
    if (device_information(1, &stdout_information) != 0) stdout_information = 0;
    bool console = (stdout_information & device_bit) && (stdout_information & console_bits);
    if (console && !(stdout_information & raw_bit)) {
        console_found = stdout_information;
        if (set_device_information(1, stdout_information | raw_bit) != 0) console_found = 0;
    }
    console_raw = console && (console_found != 0 || (stdout_information & raw_bit));
    return 0;
}

void os_exit(int status) {
    // The console as the run found it, whatever the ending: the shell reads
    // and writes it after the run.
    if (console_found != 0) (void)set_device_information(1, console_found); // nothing is left to do if it fails
    Dos r{.ax = function(0x4C, static_cast<unsigned>(status) & 0xFF)};
    (void)dos(r);
    __builtin_unreachable();
}

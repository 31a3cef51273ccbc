// The OS layer on Windows (Win32, wide-character paths).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "os.h"
#include "os_file_systems.h"
#include "os_paths.h"
#include "os_renames.h"

const wchar_t os_path_separators[] = L"\\/:";

// The tool's number for a Win32 error. Win32 keeps the DOS numbers for the
// errors DOS knew (2 file not found, 5 access denied, 17 not the same
// device ...), and reports DOS's device faults as 19 to 31, which the tool
// numbers 150 to 162 as DOS programs did. A full disk is a short write.
static int dos_error(DWORD e) {
    switch (e) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return os_short_write;
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return ERROR_BROKEN_PIPE; // 109, the reader is gone
    default: break;
    }
    if (e >= ERROR_WRITE_PROTECT && e <= ERROR_GEN_FAILURE)
        return static_cast<int>(os_write_protected + (e - ERROR_WRITE_PROTECT));
    if (e >= 1 && e <= 255) return static_cast<int>(e);
    return os_general_failure;
}

static int last_error() { return dos_error(GetLastError()); }

static HANDLE handle_of(const os_file* f) { return reinterpret_cast<HANDLE>(f->handle); }

// Closes `h` after a failed check and returns `error`.
static int drop(HANDLE h, int error) {
    CloseHandle(h);
    return error;
}

// Fills `out` for the open regular file `h`; returns 0, or 5 for anything
// that is not a file on a disk (a console, a device, a pipe).
static int describe(HANDLE h, os_file* out) {
    if (GetFileType(h) != FILE_TYPE_DISK) return os_access_denied;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return os_access_denied;
    out->handle = reinterpret_cast<std::intptr_t>(h);
    out->device = info.dwVolumeSerialNumber;
    out->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    out->mode = info.dwFileAttributes;
    out->owner = 0;
    out->group = 0;
    return 0;
}

// Same file: the same volume and the same file on it.
static bool same_file(const os_file& a, const os_file& b) { return a.device == b.device && a.inode == b.inode; }

// Opens `path` for nothing but its name and identity, following links.
static HANDLE open_to_look(const wchar_t* path) {
    return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Fills `out` with the identity of the file or directory `h`.
static bool identify(HANDLE h, os_file* out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    out->device = info.dwVolumeSerialNumber;
    out->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

// The identity of the file or directory `h` into `out`. Returns 0 or the
// error of the look.
static int identity_of(HANDLE h, os_file* out) { return identify(h, out) ? 0 : last_error(); }

// The identity of the file or directory that `h`, opened only to look, is;
// closes `h`. Returns 0 or the error of the look.
static int identify_and_close(HANDLE h, os_file* out) {
    bool known = identify(h, out);
    DWORD e = GetLastError();
    CloseHandle(h);
    return known ? 0 : dos_error(e);
}

int os_resolve(const wchar_t* path, wchar_t (&out)[os_path_max]) {
    // The system names the file that the path leads to, through any links
    // (a form such as \\?\C:\DATA\PHONE.FON).
    HANDLE h = open_to_look(path);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    DWORD n = GetFinalPathNameByHandleW(h, out, os_path_max, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (n > 0 && n < os_path_max) return 0;
    // Where the system cannot name it (some network file systems), a path
    // that is no link names the file itself.
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return n == 0 ? dos_error(e) : os_path_not_found;
    return copy_path(out, 0, path) ? 0 : os_path_not_found;
}

// The volume and 128-bit id of the open file `h`.
static bool file_id_of(HANDLE h, FILE_ID_INFO* id) {
    return GetFileInformationByHandleEx(h, FileIdInfo, id, sizeof *id) != 0;
}

bool os_stdout_is(const wchar_t* path) {
    HANDLE standard = GetStdHandle(STD_OUTPUT_HANDLE);
    FILE_ID_INFO out, named;
    if (standard == INVALID_HANDLE_VALUE || standard == nullptr || GetFileType(standard) != FILE_TYPE_DISK ||
        !file_id_of(standard, &out))
        return false;
    HANDLE h = open_to_look(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool known = file_id_of(h, &named);
    CloseHandle(h);
    // A volume serial of 0 is one the system does not know (Wine gives it
    // so for a handle inherited from its host); the file ids still tell.
    bool same_volume = out.VolumeSerialNumber == named.VolumeSerialNumber || out.VolumeSerialNumber == 0 ||
                       named.VolumeSerialNumber == 0;
    return known && same_volume && std::memcmp(&out.FileId, &named.FileId, sizeof out.FileId) == 0;
}

bool os_stdout_is_open(const os_file* file) {
    HANDLE standard = GetStdHandle(STD_OUTPUT_HANDLE);
    os_file out;
    if (standard == INVALID_HANDLE_VALUE || standard == nullptr || GetFileType(standard) != FILE_TYPE_DISK ||
        !identify(standard, &out))
        return false;
    // A volume serial of 0 is one the system does not know, as above.
    bool same_volume = out.device == file->device || out.device == 0 || file->device == 0;
    return same_volume && out.inode == file->inode;
}

// Whether the held directory's volume needs the finish by renames (os_replace).
static bool finish_by_renames = false;

// True when the program runs under Wine, whose ntdll alone has
// wine_get_version. Wine names every host folder's file system NTFS, and
// its renames are the host's rename calls, which no write-through makes
// durable: under Wine the file system cannot be told, so the run finishes by
// renames, and flushes each renamed file and its directory on the host
// (os_flush_entry).
static bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int os_hold_directory(const wchar_t* directory) {
    HANDLE d = open_to_look(directory);
    if (d == INVALID_HANDLE_VALUE) return last_error();
    // A volume whose file system cannot be told is finished by renames, the
    // finish that is sound on every one.
    wchar_t file_system[MAX_PATH + 1];
    finish_by_renames =
        under_wine() ||
        !GetVolumeInformationByHandleW(d, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1) ||
        finish_by_renames_on_windows(file_system);
    os_file id;
    if (int e = identify_and_close(d, &id); e != 0) return e;
    // A mutex named by the directory's identity, so that every path to it
    // names one lock. It is held until the process ends; a run that ended
    // without letting go leaves it abandoned, which hands it on all the same.
    wchar_t name[64] = L"Global\\booklift-";
    std::size_t at = 0;
    while (name[at] != 0) ++at;
    const std::uint64_t parts[] = {id.device, id.inode};
    for (std::uint64_t part : parts) {
        for (int shift = 60; shift >= 0; shift -= 4) name[at++] = L"0123456789ABCDEF"[(part >> shift) & 0xF];
        name[at++] = L'-';
    }
    name[at - 1] = 0;
    HANDLE held = CreateMutexW(nullptr, FALSE, name);
    if (held == nullptr) return last_error();
    DWORD waited = WaitForSingleObject(held, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return last_error();
    return 0;
}

int os_open_existing(const wchar_t* path, os_file* out) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // Windows refuses to open a read-only file for writing; say so here too,
    // where that is not enforced (Wine running as root).
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return os_access_denied;
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (int e = describe(h, out); e != 0) return drop(h, e);
    return 0;
}

// Deletes the regular file at `path`, never writing through it, and refuses
// one that is `keep` (when given), a link or a directory; a file that is not
// there is, with `absent_is_done`, already gone. The check and the deletion
// act on one handle, so the name cannot change between them; the handle
// writes through, so that the deletion is on the disk when it is closed.
static int delete_regular(const wchar_t* path, const os_file* keep, bool absent_is_done) {
    HANDLE h = CreateFileW(
        path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND && absent_is_done ? 0 : dos_error(e);
    }
    os_file found;
    if (int e = describe(h, &found); e != 0) return drop(h, e);
    if (keep != nullptr && same_file(found, *keep)) return drop(h, os_access_denied);
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) return drop(h, last_error());
    if (!CloseHandle(h)) return last_error();
    return 0;
}

// A file's attributes are its hidden, system and archive marks, which
// os_create_beside takes from the phonebook itself.
int os_list_attributes(os_file*) { return 0; }

// A second handle of the file os_create_beside made, open to read it and
// sharing everything, until the process ends: while a handle is open, the
// file's identity cannot pass to a file made anew under its name, so that
// os_names_file tells the run's own file from any other after the run has
// closed it. Under Wine, file ids are the host's inode numbers, which come
// back once a file is gone, and a host program may remove the file whatever
// handles are open: only a handle that reads holds the host's file open,
// and with it its number. Made while the file is still open for writing, so
// that it is the very file written.
static HANDLE created_pin = INVALID_HANDLE_VALUE;

int os_create_beside(const wchar_t* path, const wchar_t* backup, const os_file* keep, os_file* out) {
    // A backup left by a finish that was cut short holds an old phonebook:
    // nothing is touched until the user has seen to it.
    if (GetFileAttributesW(backup) != INVALID_FILE_ATTRIBUTES) return os_access_denied;
    if (DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND) return dos_error(e);
    // A leftover temporary file is removed, never written through.
    if (int e = delete_regular(path, keep, true); e != 0) return e;
    // New and exclusive; nobody else may write it while it is written (or
    // read it but the run's own pin).
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (int e = describe(h, out); e != 0) return drop(h, e);
    HANDLE pin = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pin == INVALID_HANDLE_VALUE) return drop(h, last_error());
    os_file pinned = {};
    if (int e = identity_of(pin, &pinned); e != 0) return drop(pin, drop(h, e));
    if (!same_file(pinned, *out)) return drop(pin, drop(h, os_not_this_file));
    if (created_pin != INVALID_HANDLE_VALUE) CloseHandle(created_pin);
    created_pin = pin;
    // The phonebook's hidden, system and archive marks go with it; a new
    // file gets the directory's access rights, as any new file there would.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = keep->mode & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    out->mode = keep->mode;
    return 0;
}

// How much of `left` bytes one ReadFile or WriteFile call may move (its
// count is 32 bits).
static DWORD chunk_of(std::size_t left) { return left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left); }

int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!ReadFile(handle_of(file), p + done, chunk_of(size - done), &n, nullptr)) {
            *got = done;
            return last_error();
        }
        if (n == 0) break;
        done += n;
    }
    *got = done;
    return 0;
}

static int write_all(HANDLE h, const void* buffer, std::size_t size, std::size_t* stored) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    int result = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(h, p + done, chunk_of(size - done), &n, nullptr)) {
            result = last_error();
            break;
        }
        if (n == 0) {
            result = os_short_write;
            break;
        }
        done += n;
    }
    *stored = done;
    return result;
}

int os_write(os_file* file, const void* buffer, std::size_t size, std::size_t* stored) {
    return write_all(handle_of(file), buffer, size, stored);
}

void os_start_writeback(os_file*, std::uint64_t, std::size_t) {}

int os_flush(os_file* file) {
    if (!FlushFileBuffers(handle_of(file))) return last_error();
    return 0;
}

int os_length(os_file* file, std::uint64_t* length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) return last_error();
    *length = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

int os_read_at(os_file* file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = {};
        std::uint64_t from = offset + done;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD n = 0;
        if (!ReadFile(handle_of(file), p + done, chunk_of(size - done), &n, &at)) {
            DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF) break;
            *got = done;
            return dos_error(e);
        }
        if (n == 0) break;
        done += n;
    }
    *got = done;
    return 0;
}

// Returns 0 when `path`, not what a link there leads to, names the file
// `file`, os_not_this_file when it names another, or the error of the look.
// Only its attributes are asked for, which the run's own unshared handle
// allows.
static int names(const wchar_t* path, const os_file& file) {
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    os_file named;
    if (int e = identify_and_close(h, &named); e != 0) return e;
    return same_file(named, file) ? 0 : os_not_this_file;
}

int os_names_file(const wchar_t* path, os_file* file) { return names(path, *file); }

int os_close(os_file* file) {
    HANDLE h = handle_of(file);
    file->handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    if (!CloseHandle(h)) return last_error();
    return 0;
}

// The number for a move that failed: a file that another program has open
// (ERROR_SHARING_VIOLATION) is refused access, 5, as a file that another
// program holds is elsewhere, so that os_replace tries again only then, and
// never on 32, its own checks' "another program's file".
static int move_error() {
    DWORD e = GetLastError();
    return e == ERROR_SHARING_VIOLATION ? os_access_denied : dos_error(e);
}

int os_rename(const wchar_t* from, const wchar_t* to) {
    // Without MOVEFILE_REPLACE_EXISTING, a file under `to` is never
    // replaced; write-through puts the rename on the disk before the call
    // returns. No MOVEFILE_COPY_ALLOWED: a copy would not be atomic.
    if (!MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH)) return move_error();
    return 0;
}

int os_rename_over(const wchar_t* from, const wchar_t* to) {
    if (!MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return move_error();
    return 0;
}

// Windows has no exchange of two names in one step.
int os_exchange(const wchar_t*, const wchar_t*) { return os_invalid_function; }

int os_delete(const wchar_t* path) { return delete_regular(path, nullptr, false); }

// How long a replacement waits for others to let go of the phonebook: a run
// about to wait for this one's hold looks at it for a moment (to find it
// through links, to compare it with its output), as may a virus scanner or
// an indexer; a phonebook that another program keeps open is refused after
// that.
constexpr DWORD replace_patience_ms = 3000, replace_retry_ms = 20;

int os_replace(const wchar_t* from, os_file* file, const wchar_t* to, const wchar_t* backup, bool* left_beside) {
    for (DWORD waited = 0;; waited += replace_retry_ms) {
        // Each try is the whole sequence, its checks of the run's own file
        // included: while this run waited, a run of another build that does
        // not see this one's hold may have removed that file as a leftover
        // and made its own. A sequence that fails undoes what it did, so a
        // try may follow.
        int e = finish_by_renames ? os_replace_by_renames(from, file, to, backup, left_beside)
                                  : os_replace_in_one_step(from, file, to, left_beside);
        // 5: another program has the phonebook open (move_error).
        if (e != os_access_denied || *left_beside || waited >= replace_patience_ms) return e;
        Sleep(replace_retry_ms);
    }
}

// Opens `path` with `access` and flushes it: FlushFileBuffers needs a
// handle that may write. Returns 0 or the error of the open or the flush.
static int flush_path(const wchar_t* path, DWORD access) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (!FlushFileBuffers(h)) return drop(h, last_error());
    if (!CloseHandle(h)) return last_error();
    return 0;
}

// The directory that holds `path`, flushed (Wine: the host's fsync of it).
// A directory is opened to add files, the right that Wine asks of a handle
// it flushes. Its path is the directory part of `path` without its last
// separator, but for a root ("C:\"), which needs it; a path in the working
// directory is flushed as ".". A path given as \\?\ takes no "." part.
static int flush_directory_of(const wchar_t* path) {
    wchar_t directory[os_path_max] = L".";
    std::size_t length = directory_length(path);
    if (length > 1 && path[length - 1] != L':' && path[length - 2] != L':') --length;
    if (length > 0) {
        for (std::size_t i = 0; i < length; ++i) directory[i] = path[i];
        directory[length] = 0;
    }
    return flush_path(directory, FILE_ADD_FILE);
}

// On Windows every rename was written through, and so was the deletion of a
// backup, and a directory's entries have no flush that a user may ask for.
// Under Wine neither is on the host's disk until flushed there: the file
// itself (opened to append, which Wine's flush asks for, and never written),
// then its directory, as the Linux build flushes them.
int os_flush_entry(const wchar_t* path) {
    if (!under_wine()) return 0;
    if (int e = flush_path(path, FILE_APPEND_DATA); e != 0) return e;
    return flush_directory_of(path);
}

// After one rename, the file under `to` and its directory (os_flush_entry);
// after the renames, whose own steps were flushed, the directory that the
// backup's deletion changed.
int os_flush_replacement(const wchar_t* to) {
    if (!under_wine()) return 0;
    if (!finish_by_renames) return os_flush_entry(to);
    return flush_directory_of(to);
}

int os_write_stdout(const void* buffer, std::size_t size) {
    // WriteFile, not the C library: the bytes go out as they are, with no
    // text-mode translation of line ends.
    std::size_t stored = 0;
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), buffer, size, &stored);
}

bool os_stdout_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

static void (*interrupt_handler)();

// Whether interrupts act (0), wait (1), or wait and one came (2). The
// console's handler runs on a thread of its own: the state changes in one
// step on either side, so that no interrupt is lost between them.
static volatile LONG interrupt_state = 0;

static BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (InterlockedCompareExchange(&interrupt_state, 2, 1) != 0) return TRUE; // it waits
    interrupt_handler();
    return FALSE;
}

void os_hold_interrupts() { InterlockedExchange(&interrupt_state, 1); }

void os_release_interrupts() {
    if (InterlockedExchange(&interrupt_state, 0) == 2) interrupt_handler();
}

// Windows handles are never reused as standard handles, so closed standard
// handles need no placeholder.
int os_start_process(void (*on_interrupt)()) {
    interrupt_handler = on_interrupt;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return 0;
}

void os_exit(int status) { ExitProcess(static_cast<UINT>(status)); }

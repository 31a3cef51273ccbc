// The OS layer on Windows (Win32, wide-character paths).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "os.h"

const wchar_t os_path_separators[] = L"\\/:";

// The tool's number for a Win32 error. Win32 keeps the DOS numbers for the
// errors DOS knew (2 file not found, 5 access denied, 17 not the same
// device ...), and reports DOS's device faults as 19 to 31, which the tool
// numbers 150 to 162 as DOS programs did. A full disk is a short write.
static int dos_error(DWORD e) {
    switch (e) {
    case ERROR_HANDLE_DISK_FULL: case ERROR_DISK_FULL: return os_short_write;
    case ERROR_NO_DATA: case ERROR_PIPE_NOT_CONNECTED: return ERROR_BROKEN_PIPE; // 109, the reader is gone
    default: break;
    }
    if (e >= ERROR_WRITE_PROTECT && e <= ERROR_GEN_FAILURE) return static_cast<int>(150 + (e - ERROR_WRITE_PROTECT));
    if (e >= 1 && e <= 255) return static_cast<int>(e);
    return 162;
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
    if (GetFileType(h) != FILE_TYPE_DISK) return 5;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return 5;
    out->handle = reinterpret_cast<std::intptr_t>(h);
    out->device = info.dwVolumeSerialNumber;
    out->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    out->mode = info.dwFileAttributes;
    out->owner = 0;
    out->group = 0;
    return 0;
}

int os_open_existing(const wchar_t* path, os_file* out) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // Windows refuses to open a read-only file for writing; say so here too,
    // where that is not enforced (Wine running as root).
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return 5;
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (int e = describe(h, out); e != 0) return drop(h, e);
    return 0;
}

int os_create_beside(const wchar_t* path, const os_file* keep, os_file* out) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return 5;
    // Nobody else may open it while it is written.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (int e = describe(h, out); e != 0) return drop(h, e);
    if (out->device == keep->device && out->inode == keep->inode) return drop(h, 5);
    if (!SetEndOfFile(h)) return drop(h, last_error()); // the position is the start: cut to zero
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

static int write_all(HANDLE h, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(h, p + done, chunk_of(size - done), &n, nullptr)) return last_error();
        if (n == 0) return os_short_write;
        done += n;
    }
    return 0;
}

int os_write(os_file* file, const void* buffer, std::size_t size) { return write_all(handle_of(file), buffer, size); }

void os_start_writeback(os_file*, std::uint64_t, std::size_t) {}

int os_flush(os_file* file) {
    if (!FlushFileBuffers(handle_of(file))) return last_error();
    return 0;
}

int os_close(os_file* file) {
    HANDLE h = handle_of(file);
    file->handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    if (!CloseHandle(h)) return last_error();
    return 0;
}

int os_replace(const wchar_t* from, const wchar_t* to) {
    // No MOVEFILE_COPY_ALLOWED: a copy would not be atomic. Write-through
    // makes the rename itself durable before the call returns.
    if (!MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
    return 0;
}

// The rename was written through; Windows has no separate flush of a
// directory's entries.
int os_flush_directory(const wchar_t*) { return 0; }

int os_write_stdout(const void* buffer, std::size_t size) {
    // WriteFile, not the C library: the bytes go out as they are, with no
    // text-mode translation of line ends.
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), buffer, size);
}

bool os_stdout_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

static void (*interrupt_handler)();

static BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) interrupt_handler();
    return FALSE;
}

// Windows handles are never reused as standard handles, so closed standard
// handles need no placeholder.
void os_start_process(void (*on_interrupt)()) {
    interrupt_handler = on_interrupt;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void os_exit(int status) { ExitProcess(static_cast<UINT>(status)); }

// A test helper for the Windows build: holds `PATH` open for `MILLISECONDS`
// as a program that only looks at a file does (its attributes, every
// sharing allowed), the way a run about to wait for the directory looks at
// its phonebook, or a virus scanner does.
//
//   hold_open.exe PATH MILLISECONDS
//
// Prints "held" once the file is open, and exits 0 after letting it go.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HANDLE h = CreateFileW(argv[1], FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    CloseHandle(h);
    return 0;
}

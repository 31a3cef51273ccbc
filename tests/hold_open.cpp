// A test helper for the Windows build: holds `PATH` open for `MILLISECONDS`
// as another program does. As one that only looks at a file (its
// attributes, every sharing allowed), the way a run about to wait for the
// directory looks at its phonebook; or, with `read`, as one that reads it
// and lets others read and write it but not rename or delete it, as a
// virus scanner or a backup program may.
//
//   hold_open.exe PATH MILLISECONDS [read]
//
// Prints "held" once the file is open, and exits 0 after letting it go.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && !(argc == 4 && std::wcscmp(argv[3], L"read") == 0)) return 2;
    bool reads = argc == 4;
    HANDLE h = CreateFileW(argv[1], reads ? GENERIC_READ : FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | (reads ? 0 : FILE_SHARE_DELETE), nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    CloseHandle(h);
    return 0;
}

// A test helper for the Windows build: holds `PATH` open for `MILLISECONDS`
// as another program does. As one that only looks at a file (its
// attributes, every sharing allowed), the way a run about to wait for the
// directory looks at its phonebook; or, with `read`, as one that reads it
// and lets others read and write it but not rename or delete it, as a
// virus scanner or a backup program may; or, with `write`, as one that has
// it open to write it.
//
//   hold_open.exe PATH MILLISECONDS [read|write]
//
// Prints "held" once the file is open, and exits 0 after letting it go.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    bool reads = argc == 4 && std::wcscmp(argv[3], L"read") == 0;
    bool writes = argc == 4 && std::wcscmp(argv[3], L"write") == 0;
    if (argc != 3 && !reads && !writes) return 2;
    DWORD access = writes ? GENERIC_READ | GENERIC_WRITE : reads ? GENERIC_READ : FILE_READ_ATTRIBUTES;
    HANDLE h =
        CreateFileW(argv[1], access, FILE_SHARE_READ | FILE_SHARE_WRITE | (reads || writes ? 0 : FILE_SHARE_DELETE),
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    CloseHandle(h);
    return 0;
}

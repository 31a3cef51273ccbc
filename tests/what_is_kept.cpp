// What the Windows build keeps of a phonebook, row by row, on the volume of
// a folder: for anyone with a Windows machine, on NTFS and on a FAT32 stick.
// Each row sets one thing on a fresh phonebook (booklift's bundled sample,
// made here), runs booklift.exe (beside this program) on it and reads back
// what the converted phonebook carries. A row that the volume or the
// system cannot set (EFS on Home editions, streams on FAT32, anything Wine
// does not model) says so and is not counted.
//
//   what_is_kept.exe [FOLDER]      (a new folder in %TEMP% without one)
//
// Prints one line a row, "kept", "NOT KEPT ..." or "cannot be set here",
// and exits with the number of rows not kept.
#include <windows.h>
#include <winioctl.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

using std::wstring;

wstring folder, booklift;

wstring at(const wchar_t* name) { return folder + L"\\" + name; }

// A small phonebook of the old layout: a 55-byte header counting one
// 234-byte entry, then that entry.
bool make_phonebook(const wstring& path) {
    unsigned char bytes[55 + 234] = {};
    bytes[5] = 4;
    std::memcpy(bytes + 6, "0.37", 4);
    bytes[53] = 1;
    bytes[55] = 3;
    std::memcpy(bytes + 56, "Ann", 3);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, bytes, sizeof bytes, &written, nullptr) && written == sizeof bytes;
    return CloseHandle(h) && ok;
}

// Runs booklift.exe on `path`, its output thrown away; returns its status,
// or -1 where it could not be started. With `own_console`, in a console of
// its own, as Explorer starts it; then `*waited` tells whether it was still
// there, waiting, a second after it was started, and a key ends that wait.
int run_booklift(const wstring& path, bool own_console = false, bool* waited = nullptr) {
    wstring command = L"\"" + booklift + L"\" \"" + path + L"\"";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    if (!own_console) {
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdOutput = start.hStdError = nowhere;
        start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, !own_console,
                                  own_console ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr, &start, &process);
    CloseHandle(nowhere);
    if (!started) return -1;
    if (own_console) {
        *waited = WaitForSingleObject(process.hProcess, 1000) == WAIT_TIMEOUT;
        if (*waited && AttachConsole(process.dwProcessId)) {
            HANDLE keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            INPUT_RECORD key = {};
            key.EventType = KEY_EVENT;
            key.Event.KeyEvent.bKeyDown = TRUE;
            key.Event.KeyEvent.wRepeatCount = 1;
            key.Event.KeyEvent.uChar.UnicodeChar = L' ';
            DWORD sent = 0;
            WriteConsoleInputW(keys, &key, 1, &sent);
            CloseHandle(keys);
            FreeConsole();
        }
    }
    WaitForSingleObject(process.hProcess, 30000);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(status);
}

// The owner and the access list of `path` as SDDL, and whether the list is
// protected.
wstring access_of(const wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return L"?";
    wchar_t* text = nullptr;
    wstring result = L"?";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

// Sets the access list `sddl` (a D: part) on `path`.
bool set_access(const wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorControl(sd, &control, &revision);
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    bool ok = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                    nullptr) == ERROR_SUCCESS;
    LocalFree(sd);
    return ok;
}

wstring attributes_of(const wstring& path, DWORD mask) {
    DWORD a = GetFileAttributesW(path.c_str());
    wchar_t text[16];
    std::swprintf(text, 16, L"%lx", a == INVALID_FILE_ATTRIBUTES ? 0xFFFFFFFFUL : a & mask);
    return text;
}

wstring creation_of(const wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    FILETIME created = {};
    GetFileTime(h, &created, nullptr, nullptr);
    CloseHandle(h);
    wchar_t text[32];
    std::swprintf(text, 32, L"%08lx%08lx", created.dwHighDateTime, created.dwLowDateTime);
    return text;
}

wstring stream_of(const wstring& path) {
    HANDLE h = CreateFileW((path + L":Zone.Identifier").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return L"<none>";
    char bytes[256];
    DWORD got = 0;
    ReadFile(h, bytes, sizeof bytes, &got, nullptr);
    CloseHandle(h);
    return wstring(bytes, bytes + got);
}

// One row: what it sets, and how to read back what it set.
struct Row {
    const wchar_t* what;
    bool (*set)(const wstring& path);
    wstring (*look)(const wstring& path);
    int status; // of the run: 0, or 1 where the phonebook must be refused
};

// The running user, as SDDL names her.
wstring me() {
    HANDLE token = nullptr;
    unsigned char user[256];
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"OW";
    bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                 ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text);
    CloseHandle(token);
    if (!known) return L"OW";
    wstring sid = text;
    LocalFree(text);
    return sid;
}

bool owner_only(const wstring& p) { return set_access(p, (L"D:(A;;FA;;;SY)(A;;FA;;;" + me() + L")").c_str()); }
bool everyone_writes(const wstring& p) {
    return set_access(p, (L"D:(A;;FA;;;SY)(A;;FA;;;" + me() + L")(A;;0x1301bf;;;WD)").c_str());
}

// An access list set, and kept as it was asked (Wine keeps one as the host's
// permission bits, which hold neither a protected list nor a denying entry).
bool protect(const wstring& p) {
    return set_access(p, L"D:P(A;;FA;;;OW)(A;;FR;;;WD)") && access_of(p).find(L"D:P") != wstring::npos;
}
bool deny(const wstring& p) {
    return set_access(p, L"D:(D;;FW;;;WD)(A;;FA;;;OW)(A;;FR;;;WD)") &&
           access_of(p).find(L"(D;;FW;;;WD)") != wstring::npos;
}
wstring access(const wstring& p) { return access_of(p); }
bool encrypt(const wstring& p) { return EncryptFileW(p.c_str()) != 0; }
wstring encrypted(const wstring& p) { return attributes_of(p, FILE_ATTRIBUTE_ENCRYPTED); }
bool date(const wstring& p) {
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME y2001 = {0xD53E8000, 0x01C07385}; // 2001-01-01
    bool ok = SetFileTime(h, &y2001, nullptr, nullptr) != 0;
    CloseHandle(h);
    return ok;
}
wstring created(const wstring& p) { return creation_of(p); }
// Only where the volume has named streams (Wine makes a host file named
// P.FON:Zone.Identifier beside the phonebook of such a request).
bool zone(const wstring& p) {
    DWORD flags = 0;
    if (!GetVolumeInformationW(p.substr(0, 3).c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
        !(flags & FILE_NAMED_STREAMS))
        return false;
    HANDLE h = CreateFileW((p + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, "[ZoneTransfer]\r\nZoneId=3\r\n", 26, &written, nullptr) && written == 26;
    return CloseHandle(h) && ok;
}
wstring zoned(const wstring& p) { return stream_of(p); }
bool unindexed(const wstring& p) { return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0; }
wstring marks(const wstring& p) {
    return attributes_of(p, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
}
bool compress(const wstring& p) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    bool ok = DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr) != 0;
    CloseHandle(h);
    return ok;
}
wstring compressed(const wstring& p) { return attributes_of(p, FILE_ATTRIBUTE_COMPRESSED); }
bool hide(const wstring& p) { return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN) != 0; }
bool system_mark(const wstring& p) { return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_SYSTEM) != 0; }
bool unarchive(const wstring& p) { return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL) != 0; }
bool read_only(const wstring& p) { return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY) != 0; }

// clang-format off
const Row rows[] = {
    {L"access list, owner-only", owner_only, access, 0},
    {L"access list, Everyone may write", everyone_writes, access, 0},
    {L"access list, protected (owner full, Everyone read)", protect, access, 0},
    {L"access list, inherited, with an entry that denies Everyone writing", deny, access, 0},
    {L"EFS encryption", encrypt, encrypted, 0},
    {L"creation time (2001-01-01)", date, created, 0},
    {L"named stream Zone.Identifier", zone, zoned, 0},
    {L"not content-indexed", unindexed, marks, 0},
    {L"compression", compress, compressed, 0},
    {L"hidden", hide, marks, 0},
    {L"system", system_mark, marks, 0},
    {L"archive mark cleared (comes out set: the content is new)", unarchive, marks, 0},
    {L"read-only (refused, left as it is)", read_only, marks, 1},
};
// clang-format on

} // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    booklift = wstring(self, n);
    booklift = booklift.substr(0, booklift.find_last_of(L"\\/") + 1) + L"booklift.exe";
    bool made = argc < 2;
    if (made) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = wstring(temp) + L"booklift-kept-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder.c_str(), nullptr);
    } else {
        folder = argv[1];
    }
    wchar_t file_system[MAX_PATH + 1] = L"?";
    GetVolumeInformationW((folder.substr(0, 3)).c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                          MAX_PATH + 1);
    std::wprintf(L"what booklift.exe keeps, in %ls (%ls):\n", folder.c_str(), file_system);
    int lost = 0, kept = 0, unset = 0;
    const wstring path = at(L"P.FON");
    for (const Row& row : rows) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        DeleteFileW((path + L":Zone.Identifier").c_str());
        if (!make_phonebook(path)) {
            std::wprintf(L"  %ls: no phonebook could be made here (error %lu)\n", row.what, GetLastError());
            return 100;
        }
        wstring plain = row.look(path);
        bool set = row.set(path);
        DWORD error = GetLastError();
        wstring before = row.look(path);
        if (!set || before == plain) {
            std::wprintf(L"  %ls: cannot be set here (error %lu)\n", row.what, set ? 0UL : error);
            ++unset;
            continue;
        }
        int status = run_booklift(path);
        wstring after = row.look(path);
        // The archive mark is set on the converted phonebook whatever it was.
        wstring want = row.set == unarchive ? L"20" : before;
        bool ok = status == row.status && after == want;
        std::wprintf(L"  %ls: %ls (status %d, before %ls, after %ls)\n", row.what, ok ? L"kept" : L"NOT KEPT", status,
                     before.c_str(), after.c_str());
        (ok ? kept : lost) += 1;
    }
    // Started as Explorer starts it, in a console of its own: it waits for a
    // key before its window closes.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        std::wprintf(L"  a window of its own waits for a key: not under Wine, where it never waits\n");
        ++unset;
    } else if (make_phonebook(path)) {
        bool waited = false;
        int status = run_booklift(path, true, &waited);
        std::wprintf(L"  a window of its own waits for a key: %ls (status %d)\n", waited ? L"kept" : L"NOT KEPT",
                     status);
        (waited && status == 0 ? kept : lost) += 1;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    if (made) RemoveDirectoryW(folder.c_str());
    std::wprintf(L"rows kept %d, not kept %d, cannot be set here %d\n", kept, lost, unset);
    return lost;
}

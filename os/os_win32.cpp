// The OS layer on Windows (Win32, wide-character paths).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h> // FSCTL_SET_COMPRESSION

#include <cstring>
#include <iterator>

#include "os.h"
#include "os_carry.h"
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

// What os_list_attributes takes of the phonebook for os_create_beside, in
// buffers of the program's data, like the run's other buffers: its security
// descriptor (its owner and its access rights, as the system hands them
// over: the largest access list is 64 KiB), whether its access is protected
// from what its directory hands down, and the list of its streams (the most
// the tool takes; more stop the run before anything is made).
static unsigned char phonebook_security[std::size_t{66} * 1024];
static bool security_taken = false, access_protected = false;
static SECURITY_DESCRIPTOR_CONTROL access_control = 0; // as the phonebook's: protected, taking the folder's
static unsigned char stream_list[std::size_t{64} * 1024];
static bool streams_taken = false;
static std::size_t named_streams = 0;

// The volume's features (FILE_NAMED_STREAMS, FILE_PERSISTENT_ACLS ...) of
// the open file `h` into `*flags`.
static int volume_flags(HANDLE h, DWORD* flags) {
    if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, flags, nullptr, 0)) return last_error();
    return 0;
}

// The named stream numbered `index` of the list os_list_attributes took, or
// nullptr. The unnamed one, the file's content (`::$DATA`), is not counted.
static const FILE_STREAM_INFO* named_stream(std::size_t index) {
    if (!streams_taken) return nullptr;
    std::size_t at = 0, named = 0;
    for (;;) {
        const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(stream_list + at);
        bool unnamed = stream->StreamNameLength == 7 * sizeof(wchar_t) &&
                       std::memcmp(stream->StreamName, L"::$DATA", 7 * sizeof(wchar_t)) == 0;
        if (!unnamed && named++ == index) return stream;
        if (stream->NextEntryOffset == 0) return nullptr;
        at += stream->NextEntryOffset;
    }
}

// The phonebook's access rights (its owner and its access list) where its
// volume keeps them, and its named streams where its volume has them: what
// cannot be taken, or streams that do not fit the tool's room (8), stop the
// run before anything is made. Its hidden, system and other marks come with
// it as it is opened (os_file's mode).
int os_list_attributes(os_file* file) {
    HANDLE h = handle_of(file);
    security_taken = access_protected = streams_taken = false;
    named_streams = 0;
    DWORD flags = 0;
    if (int e = volume_flags(h, &flags); e != 0) return e;
    if (flags & FILE_PERSISTENT_ACLS) {
        DWORD needed = 0;
        if (!GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, phonebook_security,
                                     sizeof phonebook_security, &needed))
            return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? os_out_of_memory : last_error();
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (!GetSecurityDescriptorControl(phonebook_security, &control, &revision)) return last_error();
        access_protected = (control & SE_DACL_PROTECTED) != 0;
        access_control = control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
        security_taken = true;
    }
    if (!(flags & FILE_NAMED_STREAMS)) return 0;
    if (!GetFileInformationByHandleEx(h, FileStreamInfo, stream_list, sizeof stream_list)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0; // no stream at all, not even the content's
        return e == ERROR_MORE_DATA ? os_out_of_memory : dos_error(e);
    }
    streams_taken = true;
    while (named_stream(named_streams) != nullptr) ++named_streams;
    return 0;
}

std::size_t os_stream_count() { return named_streams; }

// The access list of the new file where its owner cannot be the old one's:
// the phonebook's, with an entry of her own for the old owner, who had, as
// the owner, the right to read and change the file's access, unless an
// entry for whoever owns it (OWNER RIGHTS) said what she had instead. Her
// entry comes after the entries that deny and before those that allow, as
// Windows orders them. Where such an entry denied her something, her access
// cannot be given by an entry that allows, and the run is refused (5).
static unsigned char access_for_old_owner[std::size_t{66} * 1024];
static SECURITY_DESCRIPTOR security_without_owner;

static int give_old_owner_her_access() {
    BOOL present = FALSE, defaulted = FALSE;
    ACL* old = nullptr;
    PSID owner = nullptr;
    if (!GetSecurityDescriptorDacl(phonebook_security, &present, &old, &defaulted)) return last_error();
    if (!GetSecurityDescriptorOwner(phonebook_security, &owner, &defaulted)) return last_error();
    if (!InitializeSecurityDescriptor(&security_without_owner, SECURITY_DESCRIPTOR_REVISION)) return last_error();
    // No list at all gives everyone everything: nothing to add.
    ACL* given = nullptr;
    if (present && old != nullptr && owner != nullptr) {
        SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
        unsigned char owner_rights_sid[SECURITY_MAX_SID_SIZE];
        auto* owner_rights = reinterpret_cast<PSID>(owner_rights_sid);
        if (!InitializeSid(owner_rights, &creator, 1)) return last_error();
        *GetSidSubAuthority(owner_rights, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;
        ACCESS_MASK had = READ_CONTROL | WRITE_DAC;
        bool owner_rights_said = false;
        for (DWORD i = 0; i < old->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(old, i, reinterpret_cast<void**>(&ace))) return last_error();
            if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE) continue;
            auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            if (ace->AceFlags & INHERIT_ONLY_ACE || !EqualSid(&entry->SidStart, owner_rights)) continue;
            if (ace->AceType == ACCESS_DENIED_ACE_TYPE) return os_access_denied;
            had = owner_rights_said ? had | entry->Mask : entry->Mask;
            owner_rights_said = true;
        }
        given = reinterpret_cast<ACL*>(access_for_old_owner);
        DWORD room = static_cast<DWORD>(sizeof access_for_old_owner);
        if (!InitializeAcl(given, room, ACL_REVISION)) return last_error();
        bool added = false;
        for (DWORD i = 0; i < old->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(old, i, reinterpret_cast<void**>(&ace))) return last_error();
            bool denies = ace->AceType == ACCESS_DENIED_ACE_TYPE && !(ace->AceFlags & INHERITED_ACE);
            if (!added && !denies) {
                if (!AddAccessAllowedAce(given, ACL_REVISION, had, owner)) return last_error();
                added = true;
            }
            if (!AddAce(given, ACL_REVISION, MAXDWORD, ace, ace->AceSize)) return last_error();
        }
        if (!added && !AddAccessAllowedAce(given, ACL_REVISION, had, owner)) return last_error();
    }
    if (!SetSecurityDescriptorDacl(&security_without_owner, TRUE, given, FALSE)) return last_error();
    if (!SetSecurityDescriptorControl(&security_without_owner, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return last_error();
    return 0;
}

// Creates `path` new, exclusively, open to read and write it, with
// the phonebook's access rights where os_list_attributes took them: its
// owner, or where the process may not give the file that owner, an entry
// for her in its access list; and that list protected from what the
// directory hands down, so that the file never has more access than the
// phonebook, not even for a moment (os_copy_inheritance then marks it as the
// phonebook's is). An encrypted phonebook's file is asked to be encrypted.
// Returns 0 with the handle in `*out`, or the error; on failure nothing is
// made.
static int create_like(const wchar_t* path, const os_file* keep, HANDLE* out) {
    DWORD attributes = keep->mode & FILE_ATTRIBUTE_ENCRYPTED ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL;
    SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
    if (security_taken) {
        if (!SetSecurityDescriptorControl(phonebook_security, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return last_error();
        security.lpSecurityDescriptor = phonebook_security;
    }
    // To change its access list (os_copy_inheritance) and to remove it
    // where a later step fails, too.
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE;
    *out = CreateFileW(path, access, FILE_SHARE_READ, &security, CREATE_NEW, attributes, nullptr);
    if (*out != INVALID_HANDLE_VALUE) return 0;
    if (GetLastError() != ERROR_INVALID_OWNER || !security_taken) return last_error();
    if (int e = give_old_owner_her_access(); e != 0) return e;
    security.lpSecurityDescriptor = &security_without_owner;
    *out = CreateFileW(path, access, FILE_SHARE_READ, &security, CREATE_NEW, attributes, nullptr);
    return *out == INVALID_HANDLE_VALUE ? last_error() : 0;
}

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

// Removes the file os_create_beside made, open as `h` (and pinned), after a
// step of it failed, so that nothing of the run is left; returns `error`.
static int discard(HANDLE h, int error) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
    if (created_pin != INVALID_HANDLE_VALUE) CloseHandle(created_pin);
    created_pin = INVALID_HANDLE_VALUE;
    return error;
}

int os_create_beside(const wchar_t* path, const wchar_t* backup, const os_file* keep, os_file* out) {
    // A backup left by a finish that was cut short holds an old phonebook:
    // nothing is touched until the user has seen to it.
    if (GetFileAttributesW(backup) != INVALID_FILE_ATTRIBUTES) return os_access_denied;
    if (DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND) return dos_error(e);
    // A leftover temporary file is removed, never written through.
    if (int e = delete_regular(path, keep, true); e != 0) return e;
    // New and exclusive, with no more access than the phonebook; nobody
    // else may write it while it is written (or read it but the run's own
    // pin).
    HANDLE h = INVALID_HANDLE_VALUE;
    if (int e = create_like(path, keep, &h); e != 0) return e;
    if (created_pin != INVALID_HANDLE_VALUE) CloseHandle(created_pin);
    created_pin = INVALID_HANDLE_VALUE;
    if (int e = describe(h, out); e != 0) return discard(h, e);
    HANDLE pin = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pin == INVALID_HANDLE_VALUE) return discard(h, last_error());
    created_pin = pin;
    os_file pinned = {};
    if (int e = identity_of(pin, &pinned); e != 0) return discard(h, e);
    if (!same_file(pinned, *out)) return discard(h, os_not_this_file);
    // The rest of what the phonebook carries, before any byte is written.
    if (int e = os_carry_over(keep, path, out); e != 0) return discard(h, e);
    out->mode = keep->mode;
    return 0;
}

int os_check_encryption(const os_file* keep, os_file* made) {
    if (!(keep->mode & FILE_ATTRIBUTE_ENCRYPTED)) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(made), &info)) return last_error();
    return info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED ? 0 : os_access_denied;
}

int os_copy_inheritance(const os_file*, os_file* made) {
    if (!security_taken || access_protected) return 0;
    // The same list, unprotected, marked as the phonebook's is: set as it is
    // given, with nothing added.
    if (!SetSecurityDescriptorControl(phonebook_security, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, access_control))
        return last_error();
    if (!SetKernelObjectSecurity(handle_of(made), DACL_SECURITY_INFORMATION, phonebook_security)) return last_error();
    return 0;
}

int os_copy_compression(const os_file* keep, os_file* made) {
    if (!(keep->mode & FILE_ATTRIBUTE_COMPRESSED)) return 0;
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!DeviceIoControl(handle_of(made), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                         nullptr))
        return last_error();
    return 0;
}

// Room for a stream's path and for its bytes on their way.
static wchar_t stream_path[os_path_max];
static unsigned char stream_bytes[std::size_t{64} * 1024];

// Puts into stream_path the path `base` (up to `length` characters)
// followed by the stream name of `stream`. Returns false when it does not
// fit.
static bool stream_path_of(const wchar_t* base, std::size_t length, const FILE_STREAM_INFO* stream) {
    std::size_t name = stream->StreamNameLength / sizeof(wchar_t);
    if (length + name >= os_path_max) return false;
    for (std::size_t i = 0; i < length; ++i) stream_path[i] = base[i];
    for (std::size_t i = 0; i < name; ++i) stream_path[length + i] = stream->StreamName[i];
    stream_path[length + name] = 0;
    return true;
}

static int write_all(HANDLE h, const void* buffer, std::size_t size, std::size_t* stored);

// Copies the bytes of `from` to `to`, then flushes `to`.
static int copy_bytes(HANDLE from, HANDLE to) {
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, stream_bytes, sizeof stream_bytes, &got, nullptr)) return last_error();
        if (got == 0) break;
        std::size_t stored = 0;
        if (int e = write_all(to, stream_bytes, got, &stored); e != 0) return e;
    }
    if (!FlushFileBuffers(to)) return last_error();
    return 0;
}

int os_copy_stream(std::size_t index, const os_file* keep, const wchar_t* path, os_file*) {
    const FILE_STREAM_INFO* stream = named_stream(index);
    if (stream == nullptr) return os_file_not_found;
    // The phonebook's own path, as the system names the open file.
    wchar_t phonebook[os_path_max];
    DWORD n =
        GetFinalPathNameByHandleW(handle_of(keep), phonebook, os_path_max, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_error();
    if (n >= os_path_max || !stream_path_of(phonebook, n, stream)) return os_path_not_found;
    HANDLE from = CreateFileW(stream_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE) return last_error();
    if (!stream_path_of(path, path_length(path), stream)) return drop(from, os_path_not_found);
    HANDLE to = CreateFileW(stream_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (to == INVALID_HANDLE_VALUE) return drop(from, last_error());
    int e = copy_bytes(from, to);
    CloseHandle(from);
    if (!CloseHandle(to) && e == 0) e = last_error();
    return e;
}

int os_copy_creation_time(const os_file* keep, os_file* made) {
    FILE_BASIC_INFO old = {};
    if (!GetFileInformationByHandleEx(handle_of(keep), FileBasicInfo, &old, sizeof old)) return last_error();
    // Times of 0 and attributes of 0 are left as they are.
    FILE_BASIC_INFO given = {};
    given.CreationTime = old.CreationTime;
    if (!SetFileInformationByHandle(handle_of(made), FileBasicInfo, &given, sizeof given)) return last_error();
    return 0;
}

int os_copy_marks(const os_file* keep, os_file* made) {
    constexpr DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO given = {};
    given.FileAttributes = (keep->mode & carried) | FILE_ATTRIBUTE_ARCHIVE;
    if (!SetFileInformationByHandle(handle_of(made), FileBasicInfo, &given, sizeof given)) return last_error();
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

// Started from Explorer (a double-click, a phonebook dropped on the
// program), the console window is the program's own, and would close the
// moment the run ends, before anyone could read it. Where the console
// belongs to this process alone, the run waits for a key first, and says
// so, on the console itself, never on standard output: a run from a
// Command Prompt or a batch file, whose console it shares, or with its
// output redirected, is unchanged. Under Wine a run from a host's terminal
// has a console of its own too, where nobody expects to press a key: there
// it never waits.
static void wait_where_the_window_is_ours() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1 || under_wine()) return;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    HANDLE keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE && keys != INVALID_HANDLE_VALUE) {
        static const wchar_t line[] = L"\r\nPress a key to close this window.";
        DWORD written = 0;
        // Nothing to do where the console takes no more: the run is over.
        (void)WriteConsoleW(console, line, static_cast<DWORD>(std::size(line) - 1), &written, nullptr);
        (void)FlushConsoleInputBuffer(keys);
        for (;;) {
            INPUT_RECORD key;
            DWORD read = 0;
            if (!ReadConsoleInputW(keys, &key, 1, &read) || read == 0) break;
            if (key.EventType == KEY_EVENT && key.Event.KeyEvent.bKeyDown) break;
        }
    }
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    if (keys != INVALID_HANDLE_VALUE) CloseHandle(keys);
}

void os_exit(int status) {
    wait_where_the_window_is_ours();
    ExitProcess(static_cast<UINT>(status));
}

#include "os_file_systems.h"

bool finish_by_renames_on_linux(std::uint64_t magic) {
    // From the kernel's include/uapi/linux/magic.h and its file systems.
    constexpr std::uint64_t magics[] = {
        0x4d44,     // MSDOS_SUPER_MAGIC: msdos and vfat, FAT12 to FAT32
        0x2011BAB0, // EXFAT_SUPER_MAGIC
        0x7366746e, // NTFS3_SUPER_MAGIC
        0x5346544e, // NTFS_SB_MAGIC, the older ntfs driver
        0x4244,     // HFS_SUPER_MAGIC
        0x482b,     // HFSPLUS_SUPER_MAGIC
        0x15013346, // UDF_SUPER_MAGIC
        0x65735546, // FUSE_SUPER_MAGIC
    };
    for (std::uint64_t m : magics)
        if (m == magic) return true;
    return false;
}

// True when `name` begins with `prefix`, letters compared without case.
static bool begins_with(const wchar_t* name, const wchar_t* prefix) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (; *prefix != 0; ++name, ++prefix)
        if (lower(*name) != lower(*prefix)) return false;
    return true;
}

bool finish_by_renames_on_windows(const wchar_t* name) {
    // "FAT", "FAT12", "FAT16", "FAT32"; "exFAT".
    return begins_with(name, L"FAT") || begins_with(name, L"exFAT");
}

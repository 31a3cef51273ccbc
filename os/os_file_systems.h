// Which file systems need the finish by renames (os_renames.h): those on
// which a rename over a file is not one step on the disk. Written on no
// system call, so that the choice is the same code on the host, where the
// tests hold it to its table.
#pragma once

#include <cstdint>

// True for the Linux file system whose statfs f_type is `magic` when a
// rename over a file there is several writes with no journal to make them
// one: the FAT family (a file's clusters and size live in its directory
// entry, which a rename makes anew), exFAT (the same, in entry sets), NTFS
// as Linux's drivers write it (no journal of their own), HFS and HFS+
// (Linux keeps no journal of them), UDF, and FUSE, behind which any of these
// may lie (ntfs-3g, exfat-fuse).
bool finish_by_renames_on_linux(std::uint64_t magic);

// True for the Windows file system named `name` (as GetVolumeInformation
// names it: "FAT", "FAT32", "exFAT", "NTFS", "ReFS" ...) when the same holds
// there: the FAT family and exFAT. NTFS and ReFS journal their renames.
bool finish_by_renames_on_windows(const wchar_t* name);

// The replacement of a file by renames, on the OS layer's calls alone.
#include "os_renames.h"

int os_replace_by_renames(const os_char* from, const os_char* to, const os_char* backup) {
    // 1. The old file steps aside; a failure here has changed nothing. Its
    // new entry is on the disk before the new file takes the old name: on
    // FAT a renamed file's entry gets its clusters only when the file's own
    // entry is written, and until then the old file would be nowhere.
    if (int e = os_rename(to, backup); e != 0) return e;
    if (int e = os_flush_entry(backup); e != 0) {
        (void)os_rename(backup, to);
        return e;
    }
    // 2. The new one takes its name, and is on the disk under it before the
    // old one goes; if it cannot, the old one comes back.
    if (int e = os_rename(from, to); e != 0) {
        (void)os_rename(backup, to);
        return e;
    }
    if (int e = os_flush_entry(to); e != 0) {
        if (os_rename(to, from) == 0) (void)os_rename(backup, to);
        return e;
    }
    // 3. The old one goes; if it cannot, both step back, so that the failure
    // leaves the old file in its place, as every other failure does.
    if (int e = os_delete(backup); e != 0) {
        if (os_rename(to, from) == 0) (void)os_rename(backup, to);
        return e;
    }
    return 0;
}

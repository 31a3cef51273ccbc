// The replacement of a file where no call renames over one (DOS), on the OS
// layer's calls alone.
#include "os_renames.h"

int os_replace_by_renames(const os_char* from, const os_char* to, const os_char* backup) {
    // 1. The old file steps aside; a failure here has changed nothing.
    if (int e = os_rename(to, backup); e != 0) return e;
    // 2. The new one takes its name; if it cannot, the old one comes back.
    if (int e = os_rename(from, to); e != 0) {
        (void)os_rename(backup, to);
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

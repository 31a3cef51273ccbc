// The replacement of the old file by the run's own, on the OS layer's calls
// alone.
#include "os_renames.h"

// An exchange of `from` and `to` is undone after a step failed with
// `error`, and the undo is made durable: a power cut after the failure must
// not bring back the exchange, with another program's file, maybe, under
// `to` and the old file under `from`, which a later run would remove as a
// leftover. Where it cannot be done, the old file waits under `from`, and
// `*left_beside` says so. Returns `error`.
static int exchange_back(const os_char* from, const os_char* to, int error, bool* left_beside) {
    if (os_exchange(from, to) != 0 || os_flush_entry(to) != 0) *left_beside = true;
    return error;
}

int os_replace_in_one_step(const os_char* from, os_file* file, const os_char* to, bool* left_beside) {
    *left_beside = false;
    // 1. Where two names can be exchanged in one step, the run's file takes
    // the old one's name, and only then is the name checked: nothing can
    // come between the check and the step.
    int e = os_exchange(from, to);
    if (e == 0) {
        if (int f = os_names_file(to, file); f != 0) return exchange_back(from, to, f, left_beside);
        // The old file, now under the temporary name, goes (another program
        // that takes it for a leftover may have removed it already); if it
        // cannot, the exchange is undone, as every other failure leaves the
        // old file in its place.
        if (int f = os_delete(from); f != 0 && f != os_file_not_found) return exchange_back(from, to, f, left_beside);
        return 0;
    }
    if (e != os_invalid_function) return e;
    // 2. Elsewhere, the check and then at once the rename over the old file.
    if (int f = os_names_file(from, file); f != 0) return f;
    return os_rename_over(from, to);
}

// A step after the old file stepped aside failed with `error`: the old file
// comes back under `to`, durably, as each step of the finish is made: a
// failure reported with the phonebook as it was must leave it so through a
// power cut. Where it cannot, it waits under `backup`, and `*left_beside`
// says so. Returns `error`.
static int step_back(const os_char* backup, const os_char* to, int error, bool* left_beside) {
    if (os_rename(backup, to) != 0 || os_flush_entry(to) != 0) *left_beside = true;
    return error;
}

// A step after a file took the name `to` failed with `error`: that file
// (the run's, or another program's that got under `from` before the rename)
// goes back under `from`, then the old one back under `to`, each durably.
// Returns `error`.
static int undo(const os_char* from, const os_char* to, const os_char* backup, int error, bool* left_beside) {
    // Fails where nothing is under `to`, or `from` was taken meanwhile; the
    // old file's return then finds out whether `to` is free.
    if (os_rename(to, from) == 0 && os_flush_entry(from) != 0) *left_beside = true;
    return step_back(backup, to, error, left_beside);
}

int os_replace_by_renames(const os_char* from, os_file* file, const os_char* to, const os_char* backup,
                          bool* left_beside) {
    *left_beside = false;
    // 1. The run's own file, still under its name: until the old file
    // steps aside, a failure has changed nothing.
    if (int e = os_names_file(from, file); e != 0) return e;
    // 2. The old file steps aside. Its new entry is on the disk before the
    // new file takes the old name: on FAT a renamed file's entry gets its
    // clusters only when the file's own entry is written, and until then
    // the old file would be nowhere.
    if (int e = os_rename(to, backup); e != 0) return e;
    if (int e = os_flush_entry(backup); e != 0) return step_back(backup, to, e, left_beside);
    // 3. The run's own file, checked again just before it takes the name:
    // the flushes took a while, long enough for another program to have put
    // its own file there.
    if (int e = os_names_file(from, file); e != 0) return step_back(backup, to, e, left_beside);
    if (int e = os_rename(from, to); e != 0) return step_back(backup, to, e, left_beside);
    if (int e = os_flush_entry(to); e != 0) return undo(from, to, backup, e, left_beside);
    // 4. The name leads to the run's own file, and not to one that another
    // program put under `from` between the check and the rename. The backup
    // still holds the old file, so that such a file can be put back.
    if (int e = os_names_file(to, file); e != 0) return undo(from, to, backup, e, left_beside);
    // 5. The old one goes; if it cannot, both step back, so that the failure
    // leaves the old file in its place, as every other failure does.
    if (int e = os_delete(backup); e != 0) return undo(from, to, backup, e, left_beside);
    return 0;
}

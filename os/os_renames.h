// The two ways the run's file takes the place of the old one, written on the
// OS layer's calls alone, so that they are the same code on every platform
// and on the host, where the OS double fails and stops them at every call.
// A platform's os_replace is one of them, as its file system needs. Both
// put only the run's own file in place: another program (a run of another
// build that does not see this one's hold, which takes the run's temporary
// file for a leftover) may remove it and put a file of its own under its
// name at any moment, and is found out at every step.
#pragma once

#include "os.h"

// Puts the file `from`, the run's own `file`, in the place of `to` in one
// step. Where the file system exchanges two names in one step, the names are
// exchanged, `to` is checked to lead to `file` (another program's file that
// got under `from` before the exchange is found there, and the exchange is
// undone), and the old file, now under `from`, is deleted. Elsewhere `from`
// is checked to lead to `file` and at once renamed over `to`: between the
// check and the rename there is nothing but that one call. A failure
// leaves `to` naming the old file; where an exchange could not be undone,
// the old file is left under `from` and `*left_beside` says so.
int os_replace_in_one_step(const os_char* from, os_file* file, const os_char* to, bool* left_beside);

// Puts the file `from`, the run's own `file`, in the place of `to` where a
// rename over a file is not one step on the disk: `to` is renamed to
// `backup`, `from` to `to`, and `backup` is deleted, each rename made
// durable (os_flush_entry) before the next step, so that whatever reaches
// the disk of a step reaches it before anything of the next. `from` is
// checked to lead to `file` before each rename, and `to` after the last,
// before the backup that makes an undo possible is deleted: another
// program's file that got under `from` goes back under that name, and the
// old file back under `to`. A step that fails undoes the ones before it,
// so that the failure leaves `to` as it was; where an undo fails too, the
// old file is left under `backup` and `*left_beside` says so. At every
// moment, a stop or a power cut included, `to` or else `backup` names a
// whole old file, until `to` names the new one. The deletion is made
// durable by the caller's os_flush_replacement, whose failure says what it
// means: the phonebook is converted, but maybe not yet on the disk.
int os_replace_by_renames(const os_char* from, os_file* file, const os_char* to, const os_char* backup,
                          bool* left_beside);

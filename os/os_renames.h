// The replacement of a file where a rename over one is not one step on the
// disk (FAT and its kin) or does not exist (DOS): the platform's os_replace
// is then this sequence, on the calls below. Built on them alone, so that it
// is the same code everywhere, and on the host, where the OS double runs it.
#pragma once

#include "os.h"

// The name that holds the old file while the new one takes its name, beside it.
constexpr os_char backup_name[] = OS_TEXT("QUORVANE.BAK");

// Puts the file `from` in the place of `to`: `to` is renamed to `backup`,
// `from` to `to`, and `backup` is deleted, each rename made durable
// (os_flush_entry) before the next step, so that whatever reaches the disk
// of a step reaches it before anything of the next. A step that fails
// undoes the ones before it, so that the failure leaves `to` as it was and
// `from` holding the new file; and at every moment, a stop or a power cut
// included, `to` or else `backup` names a whole old file, until `to` names
// the new one. The deletion is made durable by the caller's
// os_flush_replacement, whose failure says what it means: the phonebook
// is converted, but maybe not yet on the disk.
int os_replace_by_renames(const os_char* from, const os_char* to, const os_char* backup);

// Forces the file that `path` names, its bytes and its entry, and then the
// entries of its directory onto stable storage, so that a rename to `path`
// is durable. A file system that cannot do this is not an error.
int os_flush_entry(const os_char* path);

// Renames the file `from` to `to`, which must not exist: a file there
// (another run's backup) is never replaced.
int os_rename(const os_char* from, const os_char* to);

// Deletes the file `path`.
int os_delete(const os_char* path);

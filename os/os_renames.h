// The replacement of a file where no call renames over one (DOS): the
// platform's os_replace is this sequence, on two calls that only such a
// platform provides. Built on them alone, so that it is the same code on the
// host, where the OS double runs it; only the DOS layer and the double
// include this header.
#pragma once

#include "os.h"

// Puts the file `from` in the place of `to`: `to` is renamed to `backup`,
// `from` to `to`, and `backup` is deleted. A step that fails undoes the ones
// before it, so that the failure leaves `to` as it was and `from` holding the
// new file; and at every moment, a stop included, `to` or else `backup` names
// a whole old file, until `to` names the new one.
int os_replace_by_renames(const os_char* from, const os_char* to, const os_char* backup);

// Renames the file `from` to `to`, which must not exist.
int os_rename(const os_char* from, const os_char* to);

// Deletes the file `path`.
int os_delete(const os_char* path);

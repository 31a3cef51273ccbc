// What Windows keeps of a file beside its bytes and its access rights,
// carried from the phonebook onto the file that os_create_beside made,
// before anything is written to it. The sequence is written on the calls
// below, which Windows and the OS double implement, so that the double fails
// and stops it at every call; the other platforms keep none of these things,
// or keep them as extended attributes, which their os_create_beside copies.
#pragma once

#include <cstddef>

#include "os.h"

// How many named streams os_list_attributes found on the phonebook (on
// Windows, `Zone.Identifier` of a downloaded file among them): the ones
// os_copy_stream copies.
std::size_t os_stream_count();

// Returns 0 when `made` is encrypted wherever `keep` is, as os_create_beside
// asked at its creation; os_access_denied where it is not (an edition or a
// volume without EFS makes a plain file of such a request), so that an
// encrypted phonebook's content is never written in clear.
int os_check_encryption(const os_file* keep, os_file* made);

// `made` was given the access rights of `keep` at its creation, cut off
// from what its directory hands down, so that it never had more access than
// `keep`; where `keep` takes its directory's (its access is not protected),
// `made` is marked so too, with the same entries.
int os_copy_inheritance(const os_file* keep, os_file* made);

// Compresses `made` where `keep` is compressed.
int os_copy_compression(const os_file* keep, os_file* made);

// Copies the named stream numbered `index` (below os_stream_count) of `keep`
// onto `made`, which lies at `path`, and flushes it.
int os_copy_stream(std::size_t index, const os_file* keep, const os_char* path, os_file* made);

// Gives `made` the creation time of `keep`.
int os_copy_creation_time(const os_file* keep, os_file* made);

// Gives `made` the hidden, system and not-content-indexed marks of `keep`,
// and the archive mark, since its content is new.
int os_copy_marks(const os_file* keep, os_file* made);

// Carries everything above from `keep` onto `made`, which lies at `path`, in
// this order: the encryption checked first, before any of its content
// exists; its access's inheritance; the compression, before the streams are
// written; each stream; the creation time; the marks last. Stops at the
// first call that fails and returns its error: the caller then removes
// `made`, so that nothing of the run is left.
int os_carry_over(const os_file* keep, const os_char* path, os_file* made);

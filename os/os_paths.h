// Paths as the tool handles them: terminated strings of os_char in buffers of
// os_path_max. Every bounded copy and every look for a path's directory is
// one of these, so that the bound is checked in one way everywhere: a result
// that would not fit with its terminator is refused, never cut. They touch no
// file. The separators are the platform's unless a caller (a test) names
// others.
#pragma once

#include <cstddef>

#include "os.h"

// The length of the terminated `path`.
inline std::size_t path_length(const os_char* path) {
    std::size_t n = 0;
    while (path[n] != 0) ++n;
    return n;
}

// True when the terminated `a` and `b` are the same text.
inline bool same_path(const os_char* a, const os_char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// True when `c` ends a directory part of a path.
inline bool is_separator(os_char c, const os_char* separators = os_path_separators) {
    for (const os_char* s = separators; *s != 0; ++s)
        if (*s == c) return true;
    return false;
}

// The length of the directory part of `path`, its last separator included;
// 0 when `path` names a file of the working directory.
inline std::size_t directory_length(const os_char* path, const os_char* separators = os_path_separators) {
    std::size_t length = path_length(path);
    while (length > 0 && !is_separator(path[length - 1], separators)) --length;
    return length;
}

// Puts the terminated `from` into `to` from index `at` on, terminated.
// Returns false, with `to` terminated at `at`, when that does not fit.
inline bool copy_path(os_char (&to)[os_path_max], std::size_t at, const os_char* from) {
    if (at >= os_path_max) return false;
    std::size_t length = path_length(from);
    if (length >= os_path_max - at) {
        to[at] = 0;
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) to[at + i] = from[i];
    return true;
}

// Puts into `out` the path of the file `name` in the directory of `path`.
// Returns false when that does not fit.
inline bool path_beside(const os_char* path, const os_char* name, os_char (&out)[os_path_max],
                        const os_char* separators = os_path_separators) {
    std::size_t directory = directory_length(path, separators);
    if (directory >= os_path_max) return false;
    for (std::size_t i = 0; i < directory; ++i) out[i] = path[i];
    return copy_path(out, directory, name);
}

// The paths of the entry conversion, each in a file of its own: each makes
// at `out` (new_entry_size bytes) the 0.38 entry for the old entry at `old`
// (old_entry_size bytes), or `count` of them that follow each other, and
// each gives the bytes of the reference, the field tables spelled out field
// by field. The run takes one of them (conversion.cpp); the tests, the
// benchmarks and the fuzz target take every one built for the target.
#pragma once

#include <cstddef>

// The reference (phonebook_records.cpp).
void convert_entry_reference(const unsigned char* old, unsigned char* out);

// Machine words, no branch on the data (convert_words.cpp).
void convert_entry_words(const unsigned char* old, unsigned char* out);
void convert_entries_words(const unsigned char* old, unsigned char* out, std::size_t count);

// 16-byte vectors, no branch on the data (convert_vectors.cpp).
void convert_entry_vectors(const unsigned char* old, unsigned char* out);
void convert_entries_vectors(const unsigned char* old, unsigned char* out, std::size_t count);

// The runs copied and each text's tail cleared (convert_clears.cpp).
void convert_entry_clears(const unsigned char* old, unsigned char* out);
void convert_entries_clears(const unsigned char* old, unsigned char* out, std::size_t count);

// A path, with its name; `entries` is null for the reference, which has no
// loop of its own.
struct ConversionPath {
    const char* name;
    void (*entry)(const unsigned char* old, unsigned char* out);
    void (*entries)(const unsigned char* old, unsigned char* out, std::size_t count);
};

// Every path built for this target, the reference first
// (conversion_paths.cpp).
extern const ConversionPath conversion_paths[];
extern const std::size_t conversion_path_count;

// The name of the path the run takes (conversion.cpp).
extern const char tool_conversion[];

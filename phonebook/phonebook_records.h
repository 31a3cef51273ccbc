// Phonebook record images of the old layout (versions 0.34 to 0.37) and of the
// 0.38 layout, and the conversion of one record from the first to the second.
// Records are fixed-size byte images; numbers inside them are little-endian and
// are never interpreted here, except entry_count. Nothing here touches a file
// or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t old_header_size = 55;
constexpr std::size_t new_header_size = 101;
constexpr std::size_t old_entry_size = 234;
constexpr std::size_t new_entry_size = 247;

// clang-format off
struct OldHeader { unsigned char b[old_header_size]; };
struct NewHeader { unsigned char b[new_header_size]; };
struct OldEntry { unsigned char b[old_entry_size]; };
struct NewEntry { unsigned char b[new_entry_size]; };
// clang-format on

static_assert(sizeof(OldHeader) == old_header_size);
static_assert(sizeof(NewHeader) == new_header_size);
static_assert(sizeof(OldEntry) == old_entry_size);
static_assert(sizeof(NewEntry) == new_entry_size);

// One field's move from the old image to the new one. A text field is a
// counted text (length byte, then `text_capacity` character bytes); any other
// field is carried as bytes.
struct Field {
    std::size_t old_offset;
    std::size_t new_offset;
    std::size_t size;
    std::size_t text_capacity; // 0: not a text
};

// The header's fields in old-layout order. H8, H11 and H13 exist only in the
// old layout and are listed with new_offset `dropped`.
constexpr std::size_t dropped = SIZE_MAX;
// clang-format off
constexpr Field header_fields[] = {
    {0, 0, 1, 0},      // H1
    {1, 1, 4, 0},      // H2
    {5, 5, 6, 5},      // H3 version
    {11, 11, 31, 30},  // H4
    {42, 42, 2, 0},    // H5 entry_count
    {44, 93, 2, 0},    // H6
    {46, 95, 1, 0},    // H7
    {47, dropped, 1, 0}, // H8
    {48, 97, 2, 0},    // H9
    {50, 99, 2, 0},    // H10
    {52, dropped, 1, 0}, // H11
    {53, 96, 1, 0},    // H12
    {54, dropped, 1, 0}, // H13
};
// clang-format on

// The entry's fields in old-layout order. E1 to E20 keep their offsets;
// E21 to E31 move 9 bytes on, past the 0.38 layout's new gap NE1.
// clang-format off
constexpr Field entry_fields[] = {
    {0, 0, 31, 30},      // E1 entry_name
    {31, 31, 26, 25},    // E2
    {57, 57, 4, 0},      // E3
    {61, 61, 1, 0},      // E4
    {62, 62, 1, 0},      // E5
    {63, 63, 1, 0},      // E6
    {64, 64, 9, 8},      // E7
    {73, 73, 1, 0},      // E8
    {74, 74, 1, 0},      // E9
    {75, 75, 1, 0},      // E10
    {76, 76, 25, 24},    // E11
    {101, 101, 2, 0},    // E12
    {103, 103, 2, 0},    // E13
    {105, 105, 1, 0},    // E14
    {106, 106, 41, 40},  // E15
    {147, 147, 41, 40},  // E16
    {188, 188, 1, 0},    // E17
    {189, 189, 1, 0},    // E18
    {190, 190, 9, 8},    // E19
    {199, 199, 9, 8},    // E20
    {208, 217, 1, 0},    // E21
    {209, 218, 1, 0},    // E22
    {210, 219, 1, 0},    // E23
    {211, 220, 1, 0},    // E24
    {212, 221, 2, 0},    // E25
    {214, 223, 2, 0},    // E26
    {216, 225, 2, 0},    // E27
    {218, 227, 4, 0},    // E28
    {222, 231, 4, 0},    // E29
    {226, 235, 4, 0},    // E30
    {230, 239, 4, 0},    // E31
};
// clang-format on

// Bytes that exist only in the 0.38 layout and are written as zeros.
// clang-format off
struct Gap { std::size_t offset; std::size_t size; };
// clang-format on
// clang-format off
constexpr Gap new_header_gaps[] = {{44, 49}};           // NH1
constexpr Gap new_entry_gaps[] = {{208, 9}, {243, 4}};  // NE1, NE2

// Offsets of the three fields the tool itself reads.
constexpr std::size_t version_offset = 5;
// clang-format on
constexpr std::size_t version_capacity = 5;
constexpr std::size_t entry_count_offset = 42;
constexpr std::size_t entry_name_offset = 0;
constexpr std::size_t entry_name_capacity = 30;

// The 0.38 mark as a whole counted text: length 5, "0.38" and 0xE1 (a sharp s
// in code page 437).
constexpr unsigned char version_038_mark[version_capacity + 1] = {5, '0', '.', '3', '8', 0xE1};

// Compile-time check of a field table: the fields cover the old record from
// its first byte to its last with no gap or overlap, each text field is its
// length byte plus its capacity, and the moved fields together with the gaps
// cover the new record exactly once.
template <std::size_t NF, std::size_t NG>
constexpr bool tiles(const Field (&fields)[NF], std::size_t old_size, const Gap (&gaps)[NG], std::size_t new_size) {
    std::size_t at = 0;
    std::size_t covered = 0;
    for (const Field& f : fields) {
        if (f.old_offset != at || f.size == 0) return false;
        if (f.text_capacity != 0 && f.size != f.text_capacity + 1) return false;
        at += f.size;
        if (f.new_offset == dropped) continue;
        if (f.new_offset + f.size > new_size) return false;
        covered += f.size;
    }
    for (const Gap& g : gaps) {
        if (g.offset + g.size > new_size) return false;
        covered += g.size;
    }
    if (at != old_size || covered != new_size) return false;
    // Sizes add up; now no new byte may be claimed twice.
    for (std::size_t byte = 0; byte < new_size; ++byte) {
        int claims = 0;
        for (const Field& f : fields)
            if (f.new_offset != dropped && byte >= f.new_offset && byte < f.new_offset + f.size) ++claims;
        for (const Gap& g : gaps)
            if (byte >= g.offset && byte < g.offset + g.size) ++claims;
        if (claims != 1) return false;
    }
    return true;
}
static_assert(tiles(header_fields, old_header_size, new_header_gaps, new_header_size));
static_assert(tiles(entry_fields, old_entry_size, new_entry_gaps, new_entry_size));
static_assert(header_fields[2].old_offset == version_offset && header_fields[2].text_capacity == version_capacity);
static_assert(header_fields[4].old_offset == entry_count_offset);
static_assert(entry_fields[0].text_capacity == entry_name_capacity);

// The header's version, as a counted text of capacity 5 (6 bytes).
const unsigned char* version(const OldHeader& header);

// The header's number of entries, unsigned, 0 to 65535.
std::uint16_t entry_count(const OldHeader& header);

// The entry's name, as a counted text of capacity 30. Its length byte may
// claim more than 30 characters; the bytes after the field are the entry's
// next fields.
const unsigned char* entry_name(const OldEntry& entry);
const unsigned char* entry_name(const unsigned char* entry);

// True when the header's version is exactly the 0.38 mark.
bool carries_038_mark(const OldHeader& header);

// Copies a counted text of the given capacity into `destination` (capacity + 1
// bytes, all zero): a length byte over the capacity is cut to it, and only the
// text's own characters are copied, so the bytes after the text stay zero.
void transfer_text(const unsigned char* source, std::size_t capacity, unsigned char* destination);

// Returns the 0.38 header for an old one. Its version is the 0.38 mark, so
// that a converted file is never taken for an old one.
NewHeader convert_header(const OldHeader& old);

// Returns the 0.38 entry for an old one.
NewEntry convert_entry(const OldEntry& old);

// The same conversion between images wherever they lie (a stream's buffers):
// makes at `out` (new_entry_size bytes) the 0.38 entry for the old entry at
// `old` (old_entry_size bytes). The two must not overlap. It takes the
// fastest path that the target has (conversion.cpp).
void convert_entry_into(const unsigned char* old, unsigned char* out);

// convert_entry_into for `count` entries that follow each other: the old
// ones from `old` on, the new ones from `out` on. The two runs must not
// overlap.
void convert_entries_into(const unsigned char* old, unsigned char* out, std::size_t count);

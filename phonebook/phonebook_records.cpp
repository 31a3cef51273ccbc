#include "phonebook_records.h"

#include <cstring>
#include <iterator>
#include <utility>

const unsigned char* version(const OldHeader& header) { return header.b + version_offset; }

std::uint16_t entry_count(const OldHeader& header) {
    return static_cast<std::uint16_t>(header.b[entry_count_offset] | header.b[entry_count_offset + 1] << 8);
}

const unsigned char* entry_name(const OldEntry& entry) { return entry_name(entry.b); }

const unsigned char* entry_name(const unsigned char* entry) { return entry + entry_name_offset; }

bool carries_038_mark(const OldHeader& header) {
    return std::memcmp(version(header), version_038_mark, sizeof version_038_mark) == 0;
}

void transfer_text(const unsigned char* source, std::size_t capacity, unsigned char* destination) {
    std::size_t length = source[0];
    if (length > capacity) length = capacity;
    destination[0] = static_cast<unsigned char>(length);
    std::memcpy(destination + 1, source + 1, length);
}

// Moves every carried field of `fields` from `old` into `out`, which holds zeros.
template <std::size_t N>
static void move_fields(const Field (&fields)[N], const unsigned char* old, unsigned char* out) {
    for (const Field& f : fields) {
        if (f.new_offset == dropped) continue;
        if (f.text_capacity != 0)
            transfer_text(old + f.old_offset, f.text_capacity, out + f.new_offset);
        else
            std::memcpy(out + f.new_offset, old + f.old_offset, f.size);
    }
}

NewHeader convert_header(const OldHeader& old) {
    NewHeader out{};
    move_fields(header_fields, old.b, out.b);
    std::memcpy(out.b + version_offset, version_038_mark, sizeof version_038_mark);
    return out;
}

// The entry's layout in two runs: E1 to E20 keep their offsets, E21 to E31
// all move past NE1 by the same 9 bytes. Copying the runs whole and then
// cutting each text to its length gives what field-by-field transfer_text
// gives, several times faster.
constexpr std::size_t unmoved_end = 208; // E1 to E20
constexpr std::size_t moved_shift = 9;   // E21 to E31
constexpr std::size_t moved_size = old_entry_size - unmoved_end;

constexpr bool entry_is_two_runs() {
    for (const Field& f : entry_fields) {
        bool unmoved = f.old_offset + f.size <= unmoved_end;
        if (f.new_offset != f.old_offset + (unmoved ? 0 : moved_shift)) return false;
        if (!unmoved && (f.old_offset < unmoved_end || f.text_capacity != 0)) return false;
    }
    return new_entry_gaps[0].offset == unmoved_end && new_entry_gaps[0].size == moved_shift &&
           new_entry_gaps[1].offset == unmoved_end + moved_shift + moved_size &&
           new_entry_gaps[1].offset + new_entry_gaps[1].size == new_entry_size;
}
static_assert(entry_is_two_runs());

// Cuts the counted text at `text` (capacity N) to its length: a length over
// N becomes N, and the bytes after the text become zero.
template <std::size_t N>
static void cut_text(unsigned char* text) {
    std::size_t length = text[0] < N ? text[0] : N;
    text[0] = static_cast<unsigned char>(length);
    std::memset(text + 1 + length, 0, N - length);
}

template <std::size_t... I>
static void cut_entry_texts(unsigned char* entry, std::index_sequence<I...>) {
    (...,
     (entry_fields[I].text_capacity != 0 ? cut_text<entry_fields[I].text_capacity>(entry + entry_fields[I].new_offset)
                                         : void()));
}

void convert_entry_into(const unsigned char* old, unsigned char* out) {
    std::memcpy(out, old, unmoved_end);
    std::memset(out + unmoved_end, 0, moved_shift);
    std::memcpy(out + unmoved_end + moved_shift, old + unmoved_end, moved_size);
    std::memset(out + new_entry_gaps[1].offset, 0, new_entry_gaps[1].size);
    cut_entry_texts(out, std::make_index_sequence<std::size(entry_fields)>{});
}

NewEntry convert_entry(const OldEntry& old) {
    NewEntry out;
    convert_entry_into(old.b, out.b);
    return out;
}

// The record layouts and the reference conversion: every field moved as the
// tables spell it out, one at a time. The fast paths of the entry conversion
// (convert_*.cpp, chosen in conversion.cpp) are held to it.
#include "phonebook_records.h"

#include <cstring>

#include "conversion_paths.h"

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

void convert_entry_reference(const unsigned char* old, unsigned char* out) {
    std::memset(out, 0, new_entry_size);
    move_fields(entry_fields, old, out);
}

NewEntry convert_entry(const OldEntry& old) {
    NewEntry out;
    convert_entry_into(old.b, out.b);
    return out;
}

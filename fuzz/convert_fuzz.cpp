// Fuzzes the record conversion: the first 234 bytes are an old entry, the
// next 55 an old header (missing bytes are zero). The result is checked
// against the field tables, field by field, whatever the input; and every
// path of the entry's conversion built for the target (conversion_paths.h),
// and the one the tool takes, must give the field-by-field reference's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "conversion_paths.h"
#include "phonebook_records.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Checks one moved field: a text holds its clamped length, its characters
// up to that length and zeros after; any other field is its old bytes.
void check_field(const Field& f, const unsigned char* old, const unsigned char* out) {
    if (f.text_capacity == 0) {
        require(std::memcmp(out + f.new_offset, old + f.old_offset, f.size) == 0);
        return;
    }
    std::size_t length = old[f.old_offset] < f.text_capacity ? old[f.old_offset] : f.text_capacity;
    require(out[f.new_offset] == length);
    for (std::size_t i = 1; i <= f.text_capacity; ++i)
        require(out[f.new_offset + i] == (i <= length ? old[f.old_offset + i] : 0));
}

template <std::size_t NF, std::size_t NG>
void check_record(const Field (&fields)[NF], const Gap (&gaps)[NG], const unsigned char* old, const unsigned char* out,
                  std::size_t skip_offset) {
    for (const Field& f : fields)
        if (f.new_offset != dropped && f.new_offset != skip_offset) check_field(f, old, out);
    for (const Gap& g : gaps)
        for (std::size_t i = 0; i < g.size; ++i) require(out[g.offset + i] == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OldEntry entry{};
    OldHeader header{};
    std::size_t n = size < old_entry_size ? size : old_entry_size;
    std::memcpy(entry.b, data, n);
    if (size > old_entry_size) {
        std::size_t h = size - old_entry_size < old_header_size ? size - old_entry_size : old_header_size;
        std::memcpy(header.b, data + old_entry_size, h);
    }

    NewEntry converted = convert_entry(entry);
    check_record(entry_fields, new_entry_gaps, entry.b, converted.b, dropped);
    unsigned char reference[new_entry_size];
    convert_entry_reference(entry.b, reference);
    check_record(entry_fields, new_entry_gaps, entry.b, reference, dropped);
    require(std::memcmp(converted.b, reference, new_entry_size) == 0);
    for (std::size_t p = 0; p < conversion_path_count; ++p) {
        unsigned char out[new_entry_size];
        std::memset(out, 0xA5, sizeof out); // no path may leave a byte it was handed
        conversion_paths[p].entry(entry.b, out);
        require(std::memcmp(out, reference, new_entry_size) == 0);
    }

    NewHeader new_header = convert_header(header);
    check_record(header_fields, new_header_gaps, header.b, new_header.b, version_offset);
    require(std::memcmp(new_header.b + version_offset, version_038_mark, sizeof version_038_mark) == 0);
    return 0;
}

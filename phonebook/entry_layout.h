// What the fast paths of the entry conversion share: the entry's layout as
// two runs of bytes and the places of its texts, derived from the field
// tables and checked at compile time, and the lanes that the word and vector
// paths test. Only the paths' own files include this.
#pragma once

#include <array>
#include <cstddef>

#include "phonebook_records.h"

// The entry's layout in two runs: E1 to E20 keep their offsets, E21 to E31
// all move past NE1 by the same 9 bytes. Copying the runs whole and then
// cutting each text to its length gives what field-by-field transfer_text
// gives.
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

// The entry's text fields, from its table: where each lies and how many
// characters it holds.
struct Text {
    std::size_t offset;
    std::size_t capacity;
};
constexpr std::size_t text_count = [] {
    std::size_t n = 0;
    for (const Field& f : entry_fields) n += f.text_capacity != 0;
    return n;
}();
constexpr std::array<Text, text_count> entry_texts = [] {
    std::array<Text, text_count> texts{};
    std::size_t n = 0;
    for (const Field& f : entry_fields)
        if (f.text_capacity != 0) texts[n++] = Text{f.new_offset, f.text_capacity};
    return texts;
}();

// The word and vector paths' masks compare bytes as signed numbers, or a
// byte's sign bit stands for a lane's test: every capacity, so every cut length and every
// character number, must stay below 128.
static_assert([] {
    for (const Text& t : entry_texts)
        if (t.capacity >= 128) return false;
    return true;
}());

// The cut without a branch on the data (the word and vector paths): the
// unmoved run is taken in chunks of W bytes, and for each text field whose characters lie in a chunk, each
// lane of the chunk has its character number there counted from 1 (0 for a
// lane that is none of that field's characters). A lane is kept when its
// number is at most the text's length, cut to the capacity: lanes of other
// bytes always are. So every chunk is one load, one mask and one store.
template <std::size_t W>
struct Lanes {
    std::size_t chunk;
    std::size_t text;
    unsigned char number[W];
};
static_assert(unmoved_end % 16 == 0 && unmoved_end % 8 == 0 && unmoved_end % 4 == 0);

template <std::size_t W>
constexpr std::size_t lanes_count() {
    std::size_t n = 0;
    for (std::size_t c = 0; c < unmoved_end / W; ++c)
        for (const Text& t : entry_texts)
            if (t.offset + 1 < (c + 1) * W && t.offset + 1 + t.capacity > c * W) ++n;
    return n;
}

template <std::size_t W>
constexpr std::array<Lanes<W>, lanes_count<W>()> entry_lanes = [] {
    std::array<Lanes<W>, lanes_count<W>()> lanes{};
    std::size_t n = 0;
    for (std::size_t c = 0; c < unmoved_end / W; ++c)
        for (std::size_t t = 0; t < text_count; ++t) {
            const Text& text = entry_texts[t];
            if (!(text.offset + 1 < (c + 1) * W && text.offset + 1 + text.capacity > c * W)) continue;
            Lanes<W>& l = lanes[n++];
            l.chunk = c;
            l.text = t;
            for (std::size_t i = 0; i < W; ++i) {
                std::size_t at = c * W + i;
                bool character = at > text.offset && at <= text.offset + text.capacity;
                l.number[i] = static_cast<unsigned char>(character ? at - text.offset : 0);
            }
        }
    return lanes;
}();

// The entry conversion in machine words, without a branch on the data: the
// path of targets without 16-byte vectors, and a path of every target's tests.
#include <cstdint>
#include <cstring>
#include <utility>

#include "conversion_paths.h"
#include "entry_layout.h"

// The texts' lengths, each cut to its capacity.
static void cut_lengths(const unsigned char* old, unsigned char (&length)[text_count]) {
    for (std::size_t t = 0; t < text_count; ++t) {
        unsigned char l = old[entry_texts[t].offset];
        auto capacity = static_cast<unsigned char>(entry_texts[t].capacity);
        length[t] = l < capacity ? l : capacity;
    }
}

// What is the same on every path: the moved run, the gaps, the cut lengths.
static void finish_entry(const unsigned char* old, unsigned char* out, const unsigned char (&length)[text_count]) {
    std::memset(out + unmoved_end, 0, moved_shift);
    std::memcpy(out + unmoved_end + moved_shift, old + unmoved_end, moved_size);
    std::memset(out + new_entry_gaps[1].offset, 0, new_entry_gaps[1].size);
    for (std::size_t t = 0; t < text_count; ++t) out[entry_texts[t].offset] = length[t];
}

// The portable path: machine words, a lane's test done for all lanes of a
// word at once. Every number and length is below 128, so (length | 80h) -
// number leaves 80h in exactly the lanes where number <= length, and no lane
// borrows from the next.
template <typename Word, std::size_t... I>
static void cut_words(const unsigned char* old, unsigned char* out, const unsigned char (&length)[text_count],
                      std::index_sequence<I...>) {
    constexpr std::size_t W = sizeof(Word);
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF; // 01h in every lane
    constexpr Word high = ones * 0x80;
    Word keep[unmoved_end / W];
    for (Word& k : keep) k = static_cast<Word>(~Word{0});
    auto lane_word = [](const unsigned char(&number)[W]) {
        Word w = 0;
        std::memcpy(&w, number, W);
        return w;
    };
    (..., (keep[entry_lanes<W>[I].chunk] &=
           static_cast<Word>((((ones * length[entry_lanes<W>[I].text]) | high) - lane_word(entry_lanes<W>[I].number)) &
                             high) /
           0x80 * 0xFF));
    for (std::size_t c = 0; c < unmoved_end / W; ++c) {
        Word data;
        std::memcpy(&data, old + c * W, W);
        data &= keep[c];
        std::memcpy(out + c * W, &data, W);
    }
}

void convert_entry_words(const unsigned char* old, unsigned char* out) {
    using Word = std::uintptr_t; // the machine's word: 8 bytes on x86-64, 4 on DOS's 386
    unsigned char length[text_count];
    cut_lengths(old, length);
    cut_words<Word>(old, out, length, std::make_index_sequence<lanes_count<sizeof(Word)>()>{});
    finish_entry(old, out, length);
}

void convert_entries_words(const unsigned char* old, unsigned char* out, std::size_t count) {
    for (; count > 0; --count, old += old_entry_size, out += new_entry_size) convert_entry_words(old, out);
}

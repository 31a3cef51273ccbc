// The entry conversion by copy and clear: DOS's path, and one of every
// target's tests.
#include <array>
#include <cstring>
#include <utility>

#include "conversion_paths.h"
#include "entry_layout.h"

// The copy-and-clear path: the unmoved run copied whole, then each text's
// tail cleared four bytes at a time, rounded up to whole words, and the one
// to three bytes that the rounding clears past a field's end put back from
// the old entry (past the last text lies the gap, which is cleared after).
// Every length comes from the old entry. Its only branch is a length over
// its capacity, which real phonebooks rarely have. On DOS, where an emulator
// charges each instruction, and each element of a string instruction, one,
// it is the fastest: a handful of instructions a text.
constexpr std::size_t widest_text = 40;
// What the path relies on: no text is wider than the look-up below; the
// four bytes put back after a text lie within the unmoved run; the last
// text ends the run, so that what rounding clears after it lies in the gap.
static_assert([] {
    for (const Text& t : entry_texts) {
        std::size_t end = t.offset + 1 + t.capacity;
        if (t.capacity > widest_text || (end != unmoved_end && end + 4 > unmoved_end)) return false;
    }
    const Text& last = entry_texts[text_count - 1];
    return last.offset + 1 + last.capacity == unmoved_end && 3 <= moved_shift;
}());

// tail_words[widest_text - capacity + length]: the words that clear a tail
// of capacity - length bytes, so that a text's count is one look-up.
constexpr auto tail_words = [] {
    std::array<unsigned char, widest_text + 1> words{};
    for (std::size_t i = 0; i <= widest_text; ++i) words[i] = static_cast<unsigned char>((widest_text - i + 3) / 4);
    return words;
}();

template <std::size_t I>
[[gnu::always_inline]] inline void clear_tail(const unsigned char* old, unsigned char* out) {
    constexpr Text t = entry_texts[I];
    constexpr std::size_t end = t.offset + 1 + t.capacity;
    std::size_t length = old[t.offset];
    if (length > t.capacity) {
        length = t.capacity;
        out[t.offset] = static_cast<unsigned char>(t.capacity);
    }
    std::memset(out + t.offset + 1 + length, 0, std::size_t{tail_words[widest_text - t.capacity + length]} * 4);
    if constexpr (end != unmoved_end) std::memcpy(out + end, old + end, 4);
}

template <std::size_t... I>
[[gnu::always_inline]] inline void clear_tails(const unsigned char* old, unsigned char* out,
                                               std::index_sequence<I...>) {
    (..., clear_tail<I>(old, out));
}

[[gnu::always_inline]] inline void copy_and_clear(const unsigned char* old, unsigned char* out) {
    static_assert(unmoved_end % 4 == 0 && moved_shift == 9 && moved_size == 26 && new_entry_gaps[1].size == 4);
    std::memcpy(out, old, unmoved_end);
    clear_tails(old, out, std::make_index_sequence<text_count>{});
    std::memset(out + unmoved_end, 0, 4);
    std::memset(out + unmoved_end + 4, 0, 4);
    out[unmoved_end + 8] = 0;
    std::memcpy(out + unmoved_end + moved_shift, old + unmoved_end, 24);
    std::memcpy(out + unmoved_end + moved_shift + 24, old + unmoved_end + 24, 2);
    std::memset(out + new_entry_gaps[1].offset, 0, 4);
}

void convert_entries_clears(const unsigned char* old, unsigned char* out, std::size_t count) {
    for (; count > 0; --count, old += old_entry_size, out += new_entry_size) copy_and_clear(old, out);
}

// Through the loop, so that a program holds one copy of the path.
void convert_entry_clears(const unsigned char* old, unsigned char* out) { convert_entries_clears(old, out, 1); }

#include "phonebook_records.h"

#include <array>
#include <cstring>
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

// The masks below compare bytes as signed numbers, or a byte's sign bit
// stands for a lane's test: every capacity, so every cut length and every
// character number, must stay below 128.
static_assert([] {
    for (const Text& t : entry_texts)
        if (t.capacity >= 128) return false;
    return true;
}());

#ifndef BOOKLIFT_DOS
// (DOS takes the copy-and-clear path below, and its one segment has no room
// to spare for the others, which the host's tests hold to the same bytes.)

// The cut without a branch on the data: the unmoved run is taken in chunks
// of W bytes, and for each text field whose characters lie in a chunk, each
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

#if defined(__GNUC__) && (defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__) || defined(__VX__))
// The vector path (GCC's and clang's vector types) where the processor has
// 16-byte vectors: SSE2 on x86-64, NEON on 64-bit ARM, AltiVec on POWER, the
// vector facility on IBM Z. Without them the compiler lowers each vector
// operation to bytes, several times slower than the words (Debian's i386,
// armhf and s390x). Chunks of 16 bytes, each lane's test a vector compare.
// Numbers and lengths are below 128, so a signed compare does (one
// instruction in SSE2).
using Vector = unsigned char __attribute__((vector_size(16)));
using Signed = signed char __attribute__((vector_size(16)));
constexpr bool have_vectors = true;

// The mask of chunk C's lanes that stay: every lane of a text whose number
// is over the text's length is cleared.
template <std::size_t C, std::size_t... I>
static Vector keep_of(const Signed (&length)[text_count], std::index_sequence<I...>) {
    Signed over{};
    auto lane_vector = [](const unsigned char(&number)[16]) {
        Signed v;
        std::memcpy(&v, number, 16);
        return v;
    };
    (..., (entry_lanes<16>[I].chunk == C
               ? void(over |= lane_vector(entry_lanes<16>[I].number) > length[entry_lanes<16>[I].text])
               : void()));
    return reinterpret_cast<Vector>(~over);
}

// Per chunk, the most each lane may hold: a text's length byte its
// capacity, every other lane anything.
constexpr auto chunk_caps = [] {
    std::array<std::array<unsigned char, 16>, unmoved_end / 16> caps{};
    for (auto& chunk : caps)
        for (unsigned char& lane : chunk) lane = 0xFF;
    for (const Text& t : entry_texts) caps[t.offset / 16][t.offset % 16] = static_cast<unsigned char>(t.capacity);
    return caps;
}();

// Each text's length, cut to its capacity, in every lane of a vector: one
// step a text, with no loop, so that the lengths stay in registers.
template <std::size_t... T>
static void length_vectors(const unsigned char* old, Signed (&length)[text_count], std::index_sequence<T...>) {
    auto cut = [](unsigned char l, unsigned char capacity) {
        return static_cast<signed char>(l < capacity ? l : capacity);
    };
    (...,
     (length[T] = Signed{} + cut(old[entry_texts[T].offset], static_cast<unsigned char>(entry_texts[T].capacity))));
}

template <std::size_t... C>
[[gnu::always_inline]] inline void cut_vectors(const unsigned char* old, unsigned char* out,
                                               std::index_sequence<C...>) {
    Signed length[text_count];
    length_vectors(old, length, std::make_index_sequence<text_count>{});
    auto chunk = [&](std::size_t c, Vector keep) {
        Vector data, cap;
        std::memcpy(&data, old + c * 16, 16);
        std::memcpy(&cap, chunk_caps[c].begin(), 16);
        data = data < cap ? data : cap; // the length bytes cut to their capacities
        data &= keep;
        std::memcpy(out + c * 16, &data, 16);
    };
    (..., chunk(C, keep_of<C>(length, std::make_index_sequence<lanes_count<16>()>{})));
}

[[gnu::always_inline]] inline void vectors_entry(const unsigned char* old, unsigned char* out) {
    cut_vectors(old, out, std::make_index_sequence<unmoved_end / 16>{});
    std::memset(out + unmoved_end, 0, moved_shift);
    std::memcpy(out + unmoved_end + moved_shift, old + unmoved_end, moved_size);
    std::memset(out + new_entry_gaps[1].offset, 0, new_entry_gaps[1].size);
}

void convert_entry_vectors(const unsigned char* old, unsigned char* out) { vectors_entry(old, out); }
#else
constexpr bool have_vectors = false;
void convert_entry_vectors(const unsigned char* old, unsigned char* out) { convert_entry_words(old, out); }
inline void vectors_entry(const unsigned char* old, unsigned char* out) { convert_entry_words(old, out); }
#endif

#endif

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

void convert_entry_clears(const unsigned char* old, unsigned char* out) {
#ifdef BOOKLIFT_DOS
    convert_entries_into(old, out, 1); // one copy of it in the segment
#else
    copy_and_clear(old, out);
#endif
}

#ifndef BOOKLIFT_DOS
void convert_entry_reference(const unsigned char* old, unsigned char* out) {
    std::memset(out, 0, new_entry_size);
    move_fields(entry_fields, old, out);
}

bool entry_vectors_available() { return have_vectors; }
#endif

void convert_entry_into(const unsigned char* old, unsigned char* out) {
#ifdef BOOKLIFT_DOS
    convert_entries_into(old, out, 1);
#else
    vectors_entry(old, out);
#endif
}

void convert_entries_into(const unsigned char* old, unsigned char* out, std::size_t count) {
    for (; count > 0; --count, old += old_entry_size, out += new_entry_size) {
#ifdef BOOKLIFT_DOS
        copy_and_clear(old, out);
#else
        vectors_entry(old, out); // the words where there are no vectors
#endif
    }
}

NewEntry convert_entry(const OldEntry& old) {
    NewEntry out;
    convert_entry_into(old.b, out.b);
    return out;
}

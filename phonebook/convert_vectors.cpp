// The entry conversion in 16-byte vectors (GCC's and clang's vector types),
// without a branch on the data: chunks of 16 bytes, each lane's test a vector
// compare. Numbers and lengths are below 128, so a signed compare does (one
// instruction in SSE2). The tool takes it where the processor has such
// vectors (SSE2 on x86-64, NEON on 64-bit ARM, AltiVec on POWER, the vector
// facility on IBM Z); elsewhere the compiler lowers each vector operation to
// bytes, several times slower than the words, and only the tests run it.
#include <array>
#include <cstring>
#include <utility>

#include "conversion_paths.h"
#include "entry_layout.h"

namespace {

using Vector = unsigned char __attribute__((vector_size(16)));
using Signed = signed char __attribute__((vector_size(16)));

// The mask of chunk C's lanes that stay, into `keep`: every lane of a text
// whose number is over the text's length is cleared. (Vectors go by
// reference, never by value: where the processor has no vector registers,
// that would be another calling convention.)
template <std::size_t C, std::size_t... I>
[[gnu::always_inline]] inline void keep_of(const Signed (&length)[text_count], Vector& keep,
                                           std::index_sequence<I...>) {
    Signed over{};
    auto add_over = [&](const unsigned char(&number)[16], const Signed& text_length) {
        Signed lanes;
        std::memcpy(&lanes, number, 16);
        over |= lanes > text_length;
    };
    (...,
     (entry_lanes<16>[I].chunk == C ? add_over(entry_lanes<16>[I].number, length[entry_lanes<16>[I].text]) : void()));
    keep = reinterpret_cast<Vector>(~over);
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
    auto chunk = [&](std::size_t c, const Vector& keep) {
        Vector data, cap;
        std::memcpy(&data, old + c * 16, 16);
        std::memcpy(&cap, chunk_caps[c].begin(), 16);
        data = data < cap ? data : cap; // the length bytes cut to their capacities
        data &= keep;
        std::memcpy(out + c * 16, &data, 16);
    };
    Vector keep;
    (..., (keep_of<C>(length, keep, std::make_index_sequence<lanes_count<16>()>{}), chunk(C, keep)));
}

[[gnu::always_inline]] inline void vectors_entry(const unsigned char* old, unsigned char* out) {
    cut_vectors(old, out, std::make_index_sequence<unmoved_end / 16>{});
    std::memset(out + unmoved_end, 0, moved_shift);
    std::memcpy(out + unmoved_end + moved_shift, old + unmoved_end, moved_size);
    std::memset(out + new_entry_gaps[1].offset, 0, new_entry_gaps[1].size);
}

} // namespace

void convert_entry_vectors(const unsigned char* old, unsigned char* out) { vectors_entry(old, out); }

void convert_entries_vectors(const unsigned char* old, unsigned char* out, std::size_t count) {
    for (; count > 0; --count, old += old_entry_size, out += new_entry_size) vectors_entry(old, out);
}

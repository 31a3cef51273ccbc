// The record conversion, checked against the field tables written out again
// here by hand, so that a wrong table or a wrong move shows as a difference.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversion_paths.h"
#include "fixtures.h"
#include "phonebook_records.h"

namespace {

// New offset of each old entry byte: E1 to E20 stay, E21 to E31 move by 9.
std::size_t new_entry_place(std::size_t old_offset) { return old_offset < 208 ? old_offset : old_offset + 9; }

// Old offsets of the entry's counted texts and their capacities.
struct Text {
    std::size_t offset;
    std::size_t capacity;
};
// clang-format off
const Text entry_texts[] = {{0, 30}, {31, 25}, {64, 8}, {76, 24}, {106, 40}, {147, 40}, {190, 8}, {199, 8}};
// clang-format on

bool in_entry_gap(std::size_t new_offset) { return (new_offset >= 208 && new_offset <= 216) || new_offset >= 243; }

OldEntry filled_entry(unsigned char value) {
    OldEntry e;
    std::memset(e.b, value, sizeof e.b);
    return e;
}

// An old entry whose every byte differs from its neighbours, with each text
// as long as its field, so every byte must arrive.
OldEntry numbered_entry() {
    OldEntry e;
    for (std::size_t i = 0; i < sizeof e.b; ++i) e.b[i] = static_cast<unsigned char>(i + 1);
    for (const Text& t : entry_texts) e.b[t.offset] = static_cast<unsigned char>(t.capacity);
    return e;
}

// Every path of the entry's conversion built for the target, and the one
// the tool takes; each case below runs on each. The output starts as other
// bytes than zeros, so that a path that leaves a byte alone shows.
struct Path {
    std::string name;
    void (*convert)(const unsigned char* old, unsigned char* out);
};
const std::vector<Path> paths = [] {
    std::vector<Path> all = {{std::string("the tool's (") + tool_conversion + ")", convert_entry_into}};
    for (std::size_t p = 0; p < conversion_path_count; ++p)
        all.push_back({conversion_paths[p].name, conversion_paths[p].entry});
    return all;
}();

NewEntry convert_by(const Path& path, const OldEntry& old) {
    NewEntry out;
    std::memset(out.b, 0xA5, sizeof out.b);
    path.convert(old.b, out.b);
    return out;
}

TEST(ConvertEntry, EveryOldByteReachesItsNewPlaceAndTheGapsAreZero) {
    OldEntry old = numbered_entry();
    for (const Path& path : paths) {
        NewEntry converted = convert_by(path, old);
        for (std::size_t i = 0; i < old_entry_size; ++i)
            EXPECT_EQ(converted.b[new_entry_place(i)], old.b[i]) << path.name << ": old offset " << i;
        for (std::size_t i = 0; i < new_entry_size; ++i)
            if (in_entry_gap(i)) {
                EXPECT_EQ(converted.b[i], 0) << path.name << ": new offset " << i;
            }
    }
}

TEST(ConvertEntry, RecordCases) {
    struct Case {
        const char* what;
        OldEntry old;
        std::vector<unsigned char> expected; // empty: all zeros
    };
    // All 0xFF: every text length byte becomes its capacity, the gaps zero.
    std::vector<unsigned char> all_ff(new_entry_size, 0xFF);
    for (std::size_t i = 0; i < new_entry_size; ++i)
        if (in_entry_gap(i)) all_ff[i] = 0;
    for (const Text& t : entry_texts) all_ff[t.offset] = static_cast<unsigned char>(t.capacity);

    Case cases[] = {
        {"all zeros", filled_entry(0), std::vector<unsigned char>(new_entry_size, 0)},
        {"all 0xFF", filled_entry(0xFF), all_ff},
    };
    for (const Path& path : paths)
        for (const Case& c : cases) {
            NewEntry converted = convert_by(path, c.old);
            EXPECT_EQ(std::vector<unsigned char>(converted.b, converted.b + new_entry_size), c.expected)
                << path.name << ": " << c.what;
        }
}

TEST(ConvertEntry, TextTailsAreZeroedAndLongLengthsClamped) {
    for (const Path& path : paths)
        for (const Text& t : entry_texts) {
            // Every length up to the capacity, one past it, and the largest.
            for (std::size_t length = 0; length <= t.capacity + 1; ++length) {
                for (std::size_t claimed : {length, length == t.capacity + 1 ? std::size_t{255} : length}) {
                    OldEntry old = filled_entry('x');
                    old.b[t.offset] = static_cast<unsigned char>(claimed);
                    NewEntry converted = convert_by(path, old);
                    std::size_t kept = claimed < t.capacity ? claimed : t.capacity;
                    ASSERT_EQ(converted.b[t.offset], kept)
                        << path.name << ": text at " << t.offset << ", length " << claimed;
                    for (std::size_t i = 1; i <= t.capacity; ++i)
                        ASSERT_EQ(converted.b[t.offset + i], i <= kept ? 'x' : 0)
                            << path.name << ": text at " << t.offset << ", length " << claimed << ", byte " << i;
                    // This text's cut reaches no byte of its neighbour, which is as
                    // it is whatever this text's length.
                    std::size_t after = t.offset + t.capacity + 1;
                    EXPECT_EQ(converted.b[after],
                              convert_by(Path{"reference", convert_entry_reference}, filled_entry('x')).b[after])
                        << path.name << ": the byte after the text at " << t.offset;
                }
            }
        }
}

// Each path's own loop over a run of entries that follow each other, as the
// run converts a buffer's worth: the same bytes as the reference, entry by
// entry, and nothing written past the run.
TEST(ConvertEntries, EveryPathConvertsARunAsTheReferenceDoesEachEntry) {
    struct Loop {
        std::string name;
        void (*convert)(const unsigned char* old, unsigned char* out, std::size_t count);
    };
    std::vector<Loop> loops = {{std::string("the tool's (") + tool_conversion + ")", convert_entries_into}};
    for (std::size_t p = 0; p < conversion_path_count; ++p)
        if (conversion_paths[p].entries != nullptr)
            loops.push_back({conversion_paths[p].name, conversion_paths[p].entries});
    // Entries of every kind one after another: names of varied lengths with
    // bytes after them, every length over its capacity, none at all.
    std::string old;
    for (const char* name : {"Ann", "Bartholomew Cornelius Dunwoody", "", "Cy"})
        old += old_entry(name, static_cast<unsigned char>(old.size()));
    old += std::string(reinterpret_cast<const char*>(filled_entry(0xFF).b), old_entry_size);
    old += std::string(reinterpret_cast<const char*>(filled_entry(0).b), old_entry_size);
    const std::size_t count = old.size() / old_entry_size;
    std::string want;
    for (std::size_t k = 0; k < count; ++k) {
        unsigned char entry[new_entry_size];
        convert_entry_reference(reinterpret_cast<const unsigned char*>(old.data()) + k * old_entry_size, entry);
        want.append(reinterpret_cast<const char*>(entry), new_entry_size);
    }
    for (const Loop& loop : loops)
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, count}) {
            std::string out((count + 1) * new_entry_size, '\xA5');
            loop.convert(reinterpret_cast<const unsigned char*>(old.data()),
                         reinterpret_cast<unsigned char*>(out.data()), n);
            EXPECT_EQ(out.substr(0, n * new_entry_size), want.substr(0, n * new_entry_size))
                << loop.name << ", " << n << " entries";
            EXPECT_EQ(out.substr(n * new_entry_size), std::string((count + 1 - n) * new_entry_size, '\xA5'))
                << loop.name << ", " << n << " entries: written past the run";
        }
}

// The header's byte map, written out by hand: new offset of each old byte,
// or -1 for H8, H11 and H13, which the 0.38 layout has no place for.
int new_header_place(std::size_t old_offset) {
    if (old_offset == 47 || old_offset == 52 || old_offset == 54) return -1;
    if (old_offset < 44) return static_cast<int>(old_offset);
    if (old_offset == 53) return 96;          // H12 moves ahead of H9 and H10
    return static_cast<int>(old_offset) + 49; // H6, H7, H9, H10 move past NH1
}

TEST(ConvertHeader, FieldsMoveAndTheVersionBecomesTheMark) {
    OldHeader old;
    for (std::size_t i = 0; i < sizeof old.b; ++i) old.b[i] = static_cast<unsigned char>(0x80 + i);
    old.b[5] = 4;   // version "0.37"
    old.b[11] = 30; // H4 as long as its field
    NewHeader converted = convert_header(old);

    const unsigned char mark[] = {5, '0', '.', '3', '8', 0xE1};
    EXPECT_EQ(0, std::memcmp(converted.b + 5, mark, sizeof mark));
    for (std::size_t i = 0; i < old_header_size; ++i) {
        int place = new_header_place(i);
        if (place < 0 || (i >= 5 && i <= 10)) continue;
        EXPECT_EQ(converted.b[place], old.b[i]) << "old offset " << i;
    }
    for (std::size_t i = 44; i <= 92; ++i) EXPECT_EQ(converted.b[i], 0) << "new offset " << i;
}

TEST(ConvertHeader, RecordCases) {
    auto filled = [](unsigned char v) {
        OldHeader h;
        std::memset(h.b, v, sizeof h.b);
        return h;
    };
    OldHeader h4_long = filled('a');
    h4_long.b[11] = 200;
    OldHeader h4_short = filled('a');
    h4_short.b[11] = 3;

    struct Case {
        const char* what;
        OldHeader old;
        std::size_t offset;                  // where to look in the new header
        std::vector<unsigned char> expected; // the bytes from there
    };
    std::vector<unsigned char> long_text(31, 'a');
    long_text[0] = 30;
    std::vector<unsigned char> short_text(31, 0);
    short_text[0] = 3;
    short_text[1] = short_text[2] = short_text[3] = 'a';
    // clang-format off
    const Case cases[] = {
        {"zeros carry as zeros, but the mark", filled(0), 0,
         {0, 0, 0, 0, 0, 5, '0', '.', '3', '8', 0xE1}},
        {"zeros: the rest stays zero", filled(0), 11, std::vector<unsigned char>(90, 0)},
        {"H4 length 200 is clamped to 30", h4_long, 11, long_text},
        {"H4 leftovers after its text are zeroed", h4_short, 11, short_text},
    };
    // clang-format on
    for (const Case& c : cases) {
        NewHeader converted = convert_header(c.old);
        EXPECT_EQ(std::vector<unsigned char>(converted.b + c.offset, converted.b + c.offset + c.expected.size()),
                  c.expected)
            << c.what;
    }
}

TEST(ConvertHeader, BytesOnlyTheOldLayoutHasChangeNothing) {
    OldHeader old;
    std::memset(old.b, 0x11, sizeof old.b);
    NewHeader before = convert_header(old);
    for (std::size_t dropped_at : {47u, 52u, 54u}) {
        OldHeader changed = old;
        changed.b[dropped_at] = 0xEE;
        NewHeader after = convert_header(changed);
        EXPECT_EQ(0, std::memcmp(before.b, after.b, new_header_size)) << "old offset " << dropped_at;
    }
}

TEST(Readers, EntryCountIsUnsignedLittleEndian) {
    struct Case {
        unsigned char low, high;
        unsigned expected;
    };
    for (Case c : {Case{0, 0, 0}, Case{3, 0, 3}, Case{0x02, 0x01, 258}, Case{0xFF, 0x7F, 32767},
                   Case{0x00, 0x80, 32768}, Case{0xFF, 0xFF, 65535}}) {
        OldHeader h{};
        h.b[42] = c.low;
        h.b[43] = c.high;
        EXPECT_EQ(entry_count(h), c.expected);
    }
}

TEST(Readers, OnlyTheExactMarkIsTheMark) {
    struct Case {
        const char* what;
        std::vector<unsigned char> version; // length byte and characters
        bool marked;
    };
    // clang-format off
    const Case cases[] = {
        {"the mark", {5, '0', '.', '3', '8', 0xE1}, true},
        {"0.38 without the sharp s", {4, '0', '.', '3', '8', 0xE1}, false},
        {"0.38 and a blank", {5, '0', '.', '3', '8', ' '}, false},
        {"0.37", {5, '0', '.', '3', '7', 0xE1}, false},
        {"length byte too long", {6, '0', '.', '3', '8', 0xE1}, false},
        {"empty", {0, 0, 0, 0, 0, 0}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        OldHeader h{};
        std::memcpy(h.b + 5, c.version.data(), c.version.size());
        EXPECT_EQ(carries_038_mark(h), c.marked) << c.what;
    }
}

// The bundled sample against its upgrade worked out by hand from the field
// tables (sample/PHONE.038.hex), so that the conversion is checked against
// something other than itself.
TEST(Sample, ConvertsToItsHandCheckedBytes) {
    std::string old, want = hex_file(sample_file("PHONE.038.hex"));
    {
        std::ifstream in(sample_file("PHONE.FON"), std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (old.empty()) GTEST_SKIP() << "the sample cannot be read from here (a Windows build under Wine)";
    ASSERT_EQ(want.size(), new_header_size + 4 * new_entry_size);
    OldHeader h;
    std::memcpy(h.b, old.data(), old_header_size);
    NewHeader nh = convert_header(h);
    std::string got(reinterpret_cast<const char*>(nh.b), new_header_size);
    for (std::size_t k = 0; k < entry_count(h); ++k) {
        OldEntry e;
        std::memcpy(e.b, old.data() + old_header_size + k * old_entry_size, old_entry_size);
        NewEntry ne = convert_entry(e);
        got.append(reinterpret_cast<const char*>(ne.b), new_entry_size);
    }
    EXPECT_EQ(first_difference(got, want), "");
    EXPECT_EQ(first_difference(upgraded(old), want), "") << "the tests' own expectation";
}

TEST(Sample, ADifferenceIsNamedByItsPlace) {
    const std::string want = upgraded(old_phonebook({"Ann", "Bob"}));
    struct Case {
        std::size_t byte;
        std::string said;
    };
    // clang-format off
    const Case cases[] = {
        {0, "byte 0 (header, H1 at 0)"},
        {50, "byte 50 (header, NH1 at 44)"},
        {96, "byte 96 (header, H12 at 96)"},
        {101, "byte 101 (entry 1, E1 at 0)"},
        {101 + 247 + 106 + 3, "byte 457 (entry 2, E15 at 106)"},
        {101 + 210, "byte 311 (entry 1, NE1 at 208)"},
        {101 + 247 + 246, "byte 594 (entry 2, NE2 at 243)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string got = want;
        got[c.byte] = static_cast<char>(got[c.byte] ^ 0x5A);
        std::string said = first_difference(got, want);
        EXPECT_EQ(said.substr(0, c.said.size()), c.said) << said;
    }
    EXPECT_EQ(first_difference(want, want), "");
    EXPECT_EQ(first_difference(want.substr(0, 300), want),
              "300 bytes, not 595; the first 300 agree (where the shorter one ends: entry 1, E20 at 199)");
}

} // namespace

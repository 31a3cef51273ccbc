// Phonebooks for the benchmarks, made the way real ones look: every text
// shorter than its field, its length different from entry to entry, the
// bytes after it left over from older texts (junk, never zeros), and a few
// length bytes over their field's capacity (about 1 in 50). Beside them the
// data the benchmarks used before, kept as a second row so that both are
// seen: bytes counting up, whose length bytes are mostly over capacity, so
// that every text is cut and no tail cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace phonebooks {

// Where the old entry's texts lie, and their capacities.
struct Text {
    std::size_t offset, capacity;
};
inline constexpr Text entry_texts[] = {{0, 30}, {31, 25}, {64, 8}, {76, 24}, {106, 40}, {147, 40}, {190, 8}, {199, 8}};

// Words a phonebook's names, numbers and comments are made of.
inline const char* const words[] = {"Midnight", "Express", "BBS",   "Harbour", "Lights", "Ann's",   "Board", "Zurich",
                                    "Node",     "Online",  "Club",  "Net",     "555",    "0142",    "ATDT",  "guest",
                                    "Sysop",    "Jim",     "after", "10pm",    "V.34",   "FidoNet", "2:301", "Amiga"};

// One old entry (234 bytes) of a real-looking phonebook.
inline std::string realistic_entry(std::mt19937& random) {
    std::string e(234, '\0');
    for (char& b : e) b = static_cast<char>(random()); // what older texts and values left
    for (const Text& t : entry_texts) {
        std::string text;
        unsigned count = 1 + random() % 4;
        for (unsigned w = 0; w < count; ++w) {
            if (!text.empty()) text += ' ';
            text += words[random() % (sizeof words / sizeof words[0])];
        }
        if (text.size() >= t.capacity) text.resize(t.capacity - 1 - random() % (t.capacity / 2));
        if (random() % 7 == 0) text.clear(); // a field left empty
        e[t.offset] = static_cast<char>(text.size());
        e.replace(t.offset + 1, text.size(), text);
        if (random() % 50 == 0) e[t.offset] = static_cast<char>(t.capacity + 1 + random() % (255 - t.capacity));
    }
    return e;
}

// One old entry of the data the benchmarks used before.
inline std::string counting_entry(unsigned k) {
    std::string e(234, '\0');
    for (unsigned i = 0; i < 234; ++i) e[i] = static_cast<char>(i * 31 + k);
    return e;
}

// A whole old phonebook of `entries` entries, realistic or counting.
inline std::string phonebook(unsigned entries, bool realistic, unsigned seed = 1) {
    std::string file(55, '\0');
    file[0] = 1;
    file[5] = 4;
    file.replace(6, 4, "0.37");
    file[11] = 10;
    file.replace(12, 10, "My numbers");
    file[42] = static_cast<char>(entries & 0xFF);
    file[43] = static_cast<char>(entries >> 8);
    file.reserve(55 + 234 * std::size_t{entries});
    std::mt19937 random(seed);
    for (unsigned k = 0; k < entries; ++k) {
        std::string e = realistic ? realistic_entry(random) : counting_entry(k);
        if (!realistic) e[0] = static_cast<char>(std::snprintf(e.data() + 1, 30, "Entry number %u", k));
        file += e;
    }
    return file;
}

} // namespace phonebooks

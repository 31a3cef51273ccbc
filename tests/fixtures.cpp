#include "fixtures.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "phonebook_records.h"

std::string old_header(unsigned count, const std::string& version) {
    std::string h(old_header_size, '\0');
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>(0xA0 + i);
    h[5] = static_cast<char>(version.size());
    h.replace(6, version.size(), version);
    h[11] = 7;
    h[42] = static_cast<char>(count & 0xFF);
    h[43] = static_cast<char>(count >> 8);
    return h;
}

std::string old_entry(const std::string& name, unsigned char seed) {
    std::string e(old_entry_size, '\0');
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<char>(seed + i);
    e[0] = static_cast<char>(name.size());
    e.replace(1, name.size(), name);
    return e;
}

std::string old_phonebook(const std::vector<std::string>& names, const std::string& tail) {
    std::string file = old_header(static_cast<unsigned>(names.size()));
    unsigned char seed = 0;
    for (const std::string& n : names) file += old_entry(n, seed++);
    return file + tail;
}

std::string upgraded(const std::string& old) {
    OldHeader h;
    std::memcpy(h.b, old.data(), old_header_size);
    NewHeader nh = convert_header(h);
    std::string out(reinterpret_cast<const char*>(nh.b), new_header_size);
    for (unsigned k = 0; k < entry_count(h); ++k) {
        OldEntry e;
        std::memcpy(e.b, old.data() + old_header_size + k * old_entry_size, old_entry_size);
        NewEntry ne = convert_entry(e);
        out.append(reinterpret_cast<const char*>(ne.b), new_entry_size);
    }
    return out;
}

std::vector<std::string> numbered_names(unsigned count) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i) names.push_back("Entry " + std::to_string(i));
    return names;
}

std::string progress_lines(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + "\r\n";
    return out;
}

std::string printed_names(const std::string& old) {
    OldHeader h;
    std::memcpy(h.b, old.data(), old_header_size);
    std::string out;
    for (std::size_t k = 0; k < entry_count(h); ++k) {
        std::size_t name = old_header_size + k * old_entry_size + entry_name_offset;
        std::size_t length = static_cast<unsigned char>(old[name]);
        std::size_t room = old_entry_size - 1 - entry_name_offset;
        out += old.substr(name + 1, length < room ? length : room) + "\r\n";
    }
    return out;
}

std::string refusal_line() { return "This is allready a 0.38 phonebook  /O to overwrite warning\r\n"; }

std::string fatal_report(const std::string& message) { return "Fatal: " + message + "\n\n\r\n"; }

std::string sample_file(const std::string& name) { return std::string(BOOKLIFT_SAMPLE_DIR) + "/" + name; }

std::string hex_file(const std::string& path) {
    std::ifstream in(path);
    std::string bytes;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        int high = -1;
        for (char c : line) {
            int d = digit(static_cast<char>(c | 0x20));
            if (d < 0) continue;
            if (high < 0) {
                high = d;
            } else {
                bytes += static_cast<char>(high << 4 | d);
                high = -1;
            }
        }
    }
    return bytes;
}

// The name of the field at `offset` of a new record laid out by `fields` and
// `gaps`, with its own offset: "E15 at 106".
template <std::size_t NF, std::size_t NG>
static std::string field_at(std::size_t offset, const Field (&fields)[NF], char kind, const Gap (&gaps)[NG],
                            const char* gap_name) {
    for (std::size_t i = 0; i < NF; ++i) {
        const Field& f = fields[i];
        if (f.new_offset != dropped && offset >= f.new_offset && offset < f.new_offset + f.size)
            return std::string(1, kind) + std::to_string(i + 1) + " at " + std::to_string(f.new_offset);
    }
    for (std::size_t i = 0; i < NG; ++i)
        if (offset >= gaps[i].offset && offset < gaps[i].offset + gaps[i].size)
            return std::string(gap_name) + std::to_string(i + 1) + " at " + std::to_string(gaps[i].offset);
    return "no field";
}

std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t n = got.size() < want.size() ? got.size() : want.size();
    std::size_t at = 0;
    while (at < n && got[at] == want[at]) ++at;
    if (at == n && got.size() == want.size()) return "";
    std::string place;
    if (at < new_header_size) {
        place = "header, " + field_at(at, header_fields, 'H', new_header_gaps, "NH");
    } else {
        std::size_t entry = (at - new_header_size) / new_entry_size;
        std::size_t in_entry = (at - new_header_size) % new_entry_size;
        place =
            "entry " + std::to_string(entry + 1) + ", " + field_at(in_entry, entry_fields, 'E', new_entry_gaps, "NE");
    }
    if (at == n)
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size()) + "; the first " +
               std::to_string(n) + " agree (where the shorter one ends: " + place + ")";
    char values[32];
    std::snprintf(values, sizeof values, "0x%02X, not 0x%02X", static_cast<unsigned char>(got[at]),
                  static_cast<unsigned char>(want[at]));
    return "byte " + std::to_string(at) + " (" + place + "): " + values;
}

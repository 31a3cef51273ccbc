#include "fixtures.h"

#include <cstring>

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

std::string refusal_line() { return "This is allready a 0.38 phonebook  /O to overwrite warning\r\n"; }

std::string fatal_report(const std::string& message) { return "Fatal: " + message + "\n\n\r\n"; }

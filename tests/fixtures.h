// Old-layout phonebooks for tests, and what their upgrade must give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A 55-byte old header with `count` entries, the counted `version` text, and
// recognisable bytes in every other field.
std::string old_header(unsigned count, const std::string& version = "0.37");

// A 234-byte old entry named `name`, with recognisable bytes everywhere else.
std::string old_entry(const std::string& name, unsigned char seed = 0);

// A whole old phonebook: a header counting `names.size()` entries, those
// entries, then `tail`.
std::string old_phonebook(const std::vector<std::string>& names, const std::string& tail = "");

// The 0.38 phonebook that the tool must make of `old`, an old phonebook whose
// header count matches its entries.
std::string upgraded(const std::string& old);

// `count` distinct entry names.
std::vector<std::string> numbered_names(unsigned count);

// The progress lines for `names`.
std::string progress_lines(const std::vector<std::string>& names);

// The progress lines that the upgrade of `old`, an old phonebook whose header
// count matches its entries, prints: each entry's name as the phonebook holds
// its bytes, as many as its length byte says, cut only by the entry's end.
std::string printed_names(const std::string& old);

// The bytes of the refusal of a phonebook already at 0.38.
std::string refusal_line();

// The bytes of a fatal report with `message`.
std::string fatal_report(const std::string& message);

// The path of `name` in the bundled sample directory.
std::string sample_file(const std::string& name);

// The bytes that a hex file such as sample/PHONE.038.hex spells: pairs of
// hex digits, anything after a "#" on a line ignored. Empty if the file
// cannot be read.
std::string hex_file(const std::string& path);

// "" when `got` is `want`, two 0.38 phonebooks; otherwise where they first
// differ, as a place in the phonebook: "byte 1234 (entry 5, E15 at 106):
// 0x41, not 0x00", or how their lengths differ.
std::string first_difference(const std::string& got, const std::string& want);

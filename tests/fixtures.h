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

// The bytes of the refusal of a phonebook already at 0.38.
std::string refusal_line();

// The bytes of a fatal report with `message`.
std::string fatal_report(const std::string& message);

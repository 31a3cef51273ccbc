// The list of the entry conversion's paths, for the tests, the benchmarks and
// the fuzz target; the run never reaches it.
#include "conversion_paths.h"

const ConversionPath conversion_paths[] = {
    {"reference", convert_entry_reference, nullptr},
    {"words", convert_entry_words, convert_entries_words},
    {"vectors", convert_entry_vectors, convert_entries_vectors},
    {"copy and clear", convert_entry_clears, convert_entries_clears},
};
const std::size_t conversion_path_count = sizeof conversion_paths / sizeof conversion_paths[0];

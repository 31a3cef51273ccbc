// Cost of converting one entry, beside a plain copy of a new entry's size,
// over 65,536 distinct entries made as a real phonebook's are (texts shorter
// than their fields, lengths that vary from entry to entry, bytes left after
// them, a few over-long length bytes), so that the processor cannot learn
// the lengths; each path of the conversion on its own; and the tool's path
// on the data the benchmarks used before (counting bytes), for comparison.
// Its context names the path the tool takes on the target it was built for.
// Run under qemu-user, its times are the emulator's, not the processor's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conversion_paths.h"
#include "phonebook_records.h"
#include "phonebooks.h"

namespace {

constexpr std::size_t entries = 65536;

// The tool's path on this target, printed before the figures.
const bool path_named = [] {
    std::string path = tool_conversion;
    if (path == "words") path += " of " + std::to_string(sizeof(std::uintptr_t)) + " bytes";
    benchmark::AddCustomContext("booklift conversion", path);
    return true;
}();

// The entries one after another, each in a slot of a new entry's size, so
// that the copy reads 247 bytes where the conversion reads 234.
struct Entries {
    std::vector<unsigned char> bytes;
    const unsigned char* entry(std::size_t k) const { return bytes.data() + k * new_entry_size; }
};

const Entries& entries_of(bool realistic) {
    static Entries made[2];
    Entries& e = made[realistic];
    if (e.bytes.empty()) {
        e.bytes.resize(entries * new_entry_size);
        std::mt19937 random(7);
        for (std::size_t k = 0; k < entries; ++k) {
            std::string old =
                realistic ? phonebooks::realistic_entry(random) : phonebooks::counting_entry(static_cast<unsigned>(k));
            std::memcpy(e.bytes.data() + k * new_entry_size, old.data(), old.size());
        }
    }
    return e;
}

void BM_PlainCopy247(benchmark::State& state) {
    const Entries& from = entries_of(true);
    unsigned char to[new_entry_size];
    std::size_t k = 0;
    for (auto _ : state) {
        std::memcpy(to, from.entry(k), new_entry_size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        k = (k + 1) % entries;
    }
}
BENCHMARK(BM_PlainCopy247);

void convert_all(benchmark::State& state, void (*convert)(const unsigned char*, unsigned char*), bool realistic) {
    const Entries& from = entries_of(realistic);
    unsigned char to[new_entry_size];
    std::size_t k = 0;
    for (auto _ : state) {
        convert(from.entry(k), to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        k = (k + 1) % entries;
    }
}
BENCHMARK_CAPTURE(convert_all, ConvertEntry, convert_entry_into, true);
BENCHMARK_CAPTURE(convert_all, ConvertEntryWords, convert_entry_words, true);
BENCHMARK_CAPTURE(convert_all, ConvertEntryVectors, convert_entry_vectors, true);
BENCHMARK_CAPTURE(convert_all, ConvertEntryCopyAndClear, convert_entry_clears, true);
BENCHMARK_CAPTURE(convert_all, ConvertEntryReference, convert_entry_reference, true);
BENCHMARK_CAPTURE(convert_all, ConvertEntryCountingData, convert_entry_into, false);

// As the run converts: a run of entries that lie one after another, from
// one buffer into another, the time given an entry.
void convert_runs(benchmark::State& state, void (*convert)(const unsigned char*, unsigned char*, std::size_t)) {
    constexpr std::size_t run = 1024; // about a buffer's worth
    std::vector<unsigned char> old(entries * old_entry_size), out(run * new_entry_size);
    std::mt19937 random(7);
    for (std::size_t k = 0; k < entries; ++k) {
        std::string e = phonebooks::realistic_entry(random);
        std::memcpy(old.data() + k * old_entry_size, e.data(), old_entry_size);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        convert(old.data() + k * old_entry_size, out.data(), run);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        k = (k + run) % entries;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(run));
}
BENCHMARK_CAPTURE(convert_runs, ConvertEntriesTool, convert_entries_into);
BENCHMARK_CAPTURE(convert_runs, ConvertEntriesWords, convert_entries_words);
BENCHMARK_CAPTURE(convert_runs, ConvertEntriesVectors, convert_entries_vectors);
BENCHMARK_CAPTURE(convert_runs, ConvertEntriesCopyAndClear, convert_entries_clears);

void BM_ConvertHeader(benchmark::State& state) {
    OldHeader old{};
    old.b[5] = 4;
    for (auto _ : state) {
        benchmark::DoNotOptimize(old);
        NewHeader converted = convert_header(old);
        benchmark::DoNotOptimize(converted);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertHeader);

} // namespace

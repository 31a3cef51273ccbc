// Cost of converting one record, beside a plain copy of a new entry's size:
// one entry over and over, and entries whose text lengths vary as in a real
// phonebook (which the processor cannot learn).
#include <benchmark/benchmark.h>

#include <cstring>

#include "phonebook_records.h"

namespace {

OldEntry sample_entry() {
    OldEntry e;
    for (std::size_t i = 0; i < sizeof e.b; ++i) e.b[i] = static_cast<unsigned char>(i * 13);
    e.b[0] = 12; // a name shorter than its field, as most are
    return e;
}

void BM_PlainCopy247(benchmark::State& state) {
    unsigned char from[new_entry_size], to[new_entry_size];
    std::memset(from, 7, sizeof from);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        std::memcpy(to, from, sizeof to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainCopy247);

void BM_ConvertEntry(benchmark::State& state) {
    OldEntry old = sample_entry();
    for (auto _ : state) {
        benchmark::DoNotOptimize(old);
        NewEntry converted = convert_entry(old);
        benchmark::DoNotOptimize(converted);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertEntry);

// Entries whose texts have lengths that differ from entry to entry, as in a
// real phonebook (a benchmark that converts one entry over and over lets the
// processor learn its lengths). Each conversion takes the next of them.
constexpr std::size_t sample_count = 256;

// Each sample has a new entry's size, so that the copy reads a whole 247
// bytes; the conversion reads the first 234.
struct Samples {
    unsigned char entry[sample_count][new_entry_size];
};

const Samples& samples() {
    static Samples s = [] {
        Samples made;
        unsigned seed = 12345;
        for (auto& e : made.entry) {
            for (unsigned char& b : e) {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<unsigned char>(seed >> 16);
            }
            for (const Field& f : entry_fields)
                if (f.text_capacity != 0)
                    e[f.old_offset] = static_cast<unsigned char>(e[f.old_offset] % (f.text_capacity + 1));
        }
        return made;
    }();
    return s;
}

void BM_PlainCopy247Varied(benchmark::State& state) {
    const Samples& from = samples();
    unsigned char to[new_entry_size];
    std::size_t k = 0;
    for (auto _ : state) {
        std::memcpy(to, from.entry[k], new_entry_size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        k = (k + 1) % sample_count;
    }
}
BENCHMARK(BM_PlainCopy247Varied);

void BM_ConvertVariedEntries(benchmark::State& state) {
    const Samples& from = samples();
    unsigned char to[new_entry_size];
    std::size_t k = 0;
    for (auto _ : state) {
        convert_entry_into(from.entry[k], to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        k = (k + 1) % sample_count;
    }
}
BENCHMARK(BM_ConvertVariedEntries);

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

BENCHMARK_MAIN();

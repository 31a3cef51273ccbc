// Cost of converting one record, beside a plain copy of a new entry's size.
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

// Buffered streams over the fake OS layer, with a buffer far smaller than a
// record, so that records straddle buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_fake.h"
#include "os_stream.h"

namespace {

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

// A new file "OUT" on the fake, open for writing.
os_file new_output() {
    fake_put("KEEP", "");
    os_file keep, out{};
    EXPECT_EQ(os_open_existing(OS_TEXT("KEEP"), &keep), 0);
    EXPECT_EQ(os_create_beside(OS_TEXT("OUT"), OS_TEXT("BACKUP"), &keep, &out), 0);
    return out;
}

// The writes the fake has seen, in order.
std::vector<std::string> writes_seen() {
    std::vector<std::string> writes;
    for (const std::string& c : fake().calls)
        if (c.rfind("write ", 0) == 0) writes.push_back(c);
    return writes;
}

TEST(Stream, ReadsRecordsAcrossBuffersAndStopsAtTheEnd) {
    for (std::size_t file_size : {0u, 1u, 99u, 100u, 101u, 1000u, 1057u}) {
        fake_reset();
        const std::string bytes = pattern(file_size);
        fake_put("F", bytes);
        os_file f;
        ASSERT_EQ(os_open_existing(OS_TEXT("F"), &f), 0);
        unsigned char buffer[100];
        os_stream s = stream_of(f, buffer, sizeof buffer);

        std::string back;
        const std::size_t sizes[] = {55, 234, 1, 100, 3};
        for (std::size_t i = 0;; ++i) {
            char record[234];
            std::size_t got = 99999;
            ASSERT_EQ(stream_read(&s, record, sizes[i % 5], &got), 0);
            back.append(record, got);
            if (got < sizes[i % 5]) break;
        }
        EXPECT_EQ(back, bytes) << file_size;
        // Every read asks for a whole buffer, and none follows the short one.
        std::size_t reads = 0;
        for (const std::string& c : fake().calls)
            if (c.rfind("read ", 0) == 0) {
                ++reads;
                EXPECT_EQ(c, "read F 100");
            }
        EXPECT_EQ(reads, file_size / 100 + 1) << file_size;
    }
}

TEST(Stream, WritesWholeBuffersThenTheRest) {
    for (std::size_t total : {0u, 1u, 100u, 247u, 1000u, 1101u}) {
        fake_reset();
        os_file f = new_output();
        unsigned char buffer[100];
        os_stream s = stream_of(f, buffer, sizeof buffer);
        const std::string bytes = pattern(total);
        for (std::size_t at = 0; at < total; at += 247)
            ASSERT_EQ(stream_write(&s, bytes.data() + at, std::min<std::size_t>(247, total - at)), 0);
        ASSERT_EQ(stream_drain(&s), 0);
        ASSERT_EQ(stream_drain(&s), 0); // nothing left: no further write
        EXPECT_EQ(fake().files.at("OUT")->data, bytes);

        std::vector<std::string> writes = writes_seen();
        std::vector<std::string> expected(total / 100, "write OUT 100");
        if (total % 100 != 0) expected.push_back("write OUT " + std::to_string(total % 100));
        EXPECT_EQ(writes, expected) << total;
    }
}

TEST(Stream, RecordsAreUsedInPlaceAndOnlyThoseAcrossABufferEndAreCopied) {
    // 234-byte records in, 247-byte records out, through 1000-byte buffers.
    fake_reset();
    const std::size_t records = 20;
    const std::string bytes = pattern(234 * records);
    fake_put("IN", bytes);
    os_file in, out;
    ASSERT_EQ(os_open_existing(OS_TEXT("IN"), &in), 0);
    ASSERT_EQ(os_create_beside(OS_TEXT("OUT"), OS_TEXT("BACKUP"), &in, &out), 0);
    unsigned char in_buffer[1000], out_buffer[1000];
    os_stream r = stream_of(in, in_buffer, sizeof in_buffer);
    os_stream w = stream_of(out, out_buffer, sizeof out_buffer);
    auto inside = [](const unsigned char* at, const unsigned char* buffer, std::size_t size) {
        return at >= buffer && at + size <= buffer + 1000;
    };
    std::string expected;
    std::size_t read_spares = 0, write_spares = 0;
    for (std::size_t k = 0; k < records; ++k) {
        unsigned char in_spare[234], out_spare[247];
        const unsigned char* at = nullptr;
        std::size_t got = 0;
        ASSERT_EQ(stream_next(&r, 234, in_spare, &at, &got), 0);
        ASSERT_EQ(got, 234u);
        ASSERT_TRUE(at == in_spare || inside(at, in_buffer, 234));
        read_spares += at == in_spare;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 234), bytes.substr(234 * k, 234)) << k;
        unsigned char* room = stream_room(&w, 247, out_spare);
        ASSERT_TRUE(room == out_spare || inside(room, out_buffer, 247));
        write_spares += room == out_spare;
        std::memcpy(room, at, 234);
        std::memset(room + 234, static_cast<int>(k), 13);
        expected.append(reinterpret_cast<const char*>(at), 234).append(13, static_cast<char>(k));
        ASSERT_EQ(stream_put(&w, room, 247), 0);
    }
    const unsigned char* at = nullptr;
    unsigned char in_spare[234];
    std::size_t got = 99;
    EXPECT_EQ(stream_next(&r, 234, in_spare, &at, &got), 0);
    EXPECT_EQ(got, 0u) << "the file has ended";
    ASSERT_EQ(stream_drain(&w), 0);
    EXPECT_EQ(fake().files.at("OUT")->data, expected);
    // One record in four crosses a 1000-byte end of 234-byte records, and
    // so of 247-byte ones; the rest are used where they lie.
    EXPECT_EQ(read_spares, 4u);
    EXPECT_EQ(write_spares, 4u);
    EXPECT_EQ(writes_seen(), (std::vector<std::string>{"write OUT 1000", "write OUT 1000", "write OUT 1000",
                                                       "write OUT 1000", "write OUT 940"}));
}

TEST(Stream, WriteBackStartsOverWholeSpans) {
    fake_reset();
    os_file f = new_output();
    unsigned char buffer[100];
    os_stream s = stream_of(f, buffer, sizeof buffer);
    s.writeback_span = 300;
    const std::string bytes = pattern(1050);
    ASSERT_EQ(stream_write(&s, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(stream_drain(&s), 0);
    EXPECT_EQ(fake().files.at("OUT")->data, bytes);
    // The last 150 bytes are left to the final flush.
    EXPECT_EQ(fake().writebacks, (std::vector<std::string>{"OUT 0 300", "OUT 300 300", "OUT 600 300"}));
}

TEST(Stream, AFailedReadOrWriteOutIsReturned) {
    fake_reset();
    fake_put("F", pattern(500));
    os_file f;
    ASSERT_EQ(os_open_existing(OS_TEXT("F"), &f), 0);
    unsigned char buffer[100];
    os_stream r = stream_of(f, buffer, sizeof buffer);
    char record[234];
    std::size_t got = 0;
    fake().fault = FakeFault{3, false, 162, false}; // the second refill
    EXPECT_EQ(stream_read(&r, record, sizeof record, &got), 162);
    EXPECT_EQ(got, 100u);

    os_file out;
    fake().fault = {};
    ASSERT_EQ(os_create_beside(OS_TEXT("OUT"), OS_TEXT("BACKUP"), &f, &out), 0);
    os_stream w = stream_of(out, buffer, sizeof buffer);
    fake().fault = FakeFault{static_cast<int>(fake().calls.size()) + 2, false, 5, true}; // the second write-out
    EXPECT_EQ(stream_write(&w, record, sizeof record), 101);
}

} // namespace

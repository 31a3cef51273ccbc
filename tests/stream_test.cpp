// Buffered streams over the fake OS layer, with a buffer far smaller than a
// record, so that records straddle buffers.
#include <gtest/gtest.h>

#include <string>

#include "os_fake.h"
#include "os_stream.h"

namespace {

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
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
        fake_put("KEEP", "");
        os_file keep, f;
        ASSERT_EQ(os_open_existing(OS_TEXT("KEEP"), &keep), 0);
        ASSERT_EQ(os_create_beside(OS_TEXT("OUT"), &keep, &f), 0);
        unsigned char buffer[100];
        os_stream s = stream_of(f, buffer, sizeof buffer);
        const std::string bytes = pattern(total);
        for (std::size_t at = 0; at < total; at += 247)
            ASSERT_EQ(stream_write(&s, bytes.data() + at, std::min<std::size_t>(247, total - at)), 0);
        ASSERT_EQ(stream_drain(&s), 0);
        ASSERT_EQ(stream_drain(&s), 0); // nothing left: no further write
        EXPECT_EQ(fake().files.at("OUT")->data, bytes);

        std::vector<std::string> writes;
        for (const std::string& c : fake().calls)
            if (c.rfind("write ", 0) == 0) writes.push_back(c);
        std::vector<std::string> expected(total / 100, "write OUT 100");
        if (total % 100 != 0) expected.push_back("write OUT " + std::to_string(total % 100));
        EXPECT_EQ(writes, expected) << total;
    }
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
    ASSERT_EQ(os_create_beside(OS_TEXT("OUT"), &f, &out), 0);
    os_stream w = stream_of(out, buffer, sizeof buffer);
    fake().fault = FakeFault{static_cast<int>(fake().calls.size()) + 2, false, 5, true}; // the second write-out
    EXPECT_EQ(stream_write(&w, record, sizeof record), 101);
}

} // namespace

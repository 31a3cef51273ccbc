// The exact bytes and statuses of every report, through the fake OS layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console_reports.h"
#include "os_fake.h"

namespace {

// Runs `action` after console_start; returns its status, or -1 if it returned.
// Calls (and planned failures) are counted from the first output on.
int run_reports(const std::function<void()>& action) {
    FakeFault fault = fake().fault;
    fake().fault = {};
    console_start();
    fake().calls.clear();
    fake().fault = fault;
    try {
        action();
    } catch (const RunEnded& e) {
        return e.status;
    }
    return -1;
}

unsigned char name_field[234];

const unsigned char* name_of(unsigned char length, const std::string& characters) {
    name_field[0] = length;
    for (std::size_t i = 0; i < characters.size(); ++i) name_field[1 + i] = static_cast<unsigned char>(characters[i]);
    return name_field;
}

TEST(ConsoleReports, ExactBytesAndStatuses) {
    std::string after_name(233, 'n');
    std::string long_name(233, 'z');
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string out;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {"usage", [] { print_usage(); },
         "Quorvane phonebook upgrade tool from 0.34,0.35,0.36,0.37 --=> 0.38\r\n\nSyntax: BOOKLIFT phonebook.fon\r\n", 0},
        {"refusal", [] { print_checked_line(refusal_038, 1); end_run(1); },
         "This is allready a 0.38 phonebook  /O to overwrite warning\r\n", 0},
        {"fatal", [] { report_fatal(fatal_header_read); }, "Fatal: Error in start of phonebook\n\n\r\n", 1},
        {"abort 5", [] { io_abort(5, 0x0008'0004); }, "Runtime error 005 at 0008:0004.\r\n", 5},
        {"abort 101", [] { io_abort(101, 0xABCD'00EF); }, "Runtime error 101 at ABCD:00EF.\r\n", 101},
        {"abort 2 after progress", [] { print_progress(name_of(2, "Al"), 233, 1); io_abort(2, 0x0007'0002); },
         "Al\r\nRuntime error 002 at 0007:0002.\r\n", 2},
        {"empty name", [] { print_progress(name_of(0, "xyz"), 233, 1); end_run(1); }, "\r\n", 0},
        {"name stops at its length", [] { print_progress(name_of(5, "Smith, John"), 233, 1); end_run(1); },
         "Smith\r\n", 0},
        {"name longer than its field runs into the entry",
         [&] { print_progress(name_of(40, after_name), 233, 1); end_run(1); }, std::string(40, 'n') + "\r\n", 0},
        {"name length 255 stops at the entry's end",
         [&] { print_progress(name_of(255, long_name), 233, 1); end_run(1); }, long_name + "\r\n", 0},
    };
    // clang-format on
    for (bool terminal : {false, true}) {
        for (const Case& c : cases) {
            fake_reset();
            fake().terminal = terminal;
            EXPECT_EQ(run_reports(c.action), c.status) << c.what;
            EXPECT_EQ(fake().out, c.out) << c.what << (terminal ? ", terminal" : ", redirected");
        }
    }
}

TEST(ConsoleReports, TerminalGetsEachLineAtOnceRedirectedOutputIsBatched) {
    auto lines = [] {
        for (int i = 0; i < 5000; ++i) print_progress(name_of(20, "abcdefghijklmnopqrst"), 233, 1);
        end_run(1);
    };
    fake_reset();
    fake().terminal = true;
    EXPECT_EQ(run_reports(lines), 0);
    EXPECT_EQ(fake().calls.size(), 5000u);

    fake_reset();
    EXPECT_EQ(run_reports(lines), 0);
    EXPECT_EQ(fake().out.size(), 5000u * 22);
    EXPECT_LE(fake().calls.size(), 5u);
}

// Many entries' names at once, as the run shows a buffer's worth, enough of
// them to fill the output buffer several times, each a line of its own, byte
// for byte, in both output modes: lengths of every kind (empty, at and
// around the short lines' copy, over the field, over the entry), and a long
// row of names at the short lines' longest (32, over the field's 30: a
// damaged or foreign file), whose lines fill the buffer to its last byte.
TEST(ConsoleReports, ManyNamesAtOnceAreEachNameALine) {
    constexpr std::size_t stride = 234;
    struct Case {
        const char* what;
        std::vector<unsigned char> lengths; // the names' lengths, in turn
        std::size_t count;
    };
    const Case cases[] = {
        {"every kind of length", {0, 1, 14, 31, 32, 33, 30, 200, 233, 255, 7, 32}, 4000},
        {"2,000 names of 32 in a row", {32}, 2000},
    };
    for (const Case& c : cases) {
        std::string entries(stride * c.count, '\0');
        std::string expected;
        for (std::size_t k = 0; k < c.count; ++k) {
            char* entry = entries.data() + k * stride;
            unsigned char length = c.lengths[k % c.lengths.size()];
            entry[0] = static_cast<char>(length);
            for (std::size_t i = 1; i < stride; ++i) entry[i] = static_cast<char>('A' + (k + i) % 26);
            expected.append(entry + 1, length < stride - 1 ? length : stride - 1);
            expected += "\r\n";
        }
        const auto* names = reinterpret_cast<const unsigned char*>(entries.data());
        for (bool terminal : {false, true}) {
            for (std::size_t at_once : {c.count, std::size_t{1}, std::size_t{997}}) {
                fake_reset();
                fake().terminal = terminal;
                EXPECT_EQ(run_reports([&] {
                              for (std::size_t k = 0; k < c.count; k += at_once)
                                  print_entry_names(names + k * stride, std::min(at_once, c.count - k), 1);
                              end_run(1);
                          }),
                          0);
                EXPECT_TRUE(fake().out == expected)
                    << c.what << (terminal ? ", terminal, " : ", redirected, ") << at_once << " at once";
                if (terminal) {
                    EXPECT_EQ(fake().calls.size(), c.count);
                }
            }
        }
    }
}

TEST(ConsoleReports, FailingOutputAbortsCheckedLinesOnly) {
    struct Case {
        const char* what;
        bool terminal;
        FakeFault fault;
        std::function<void()> action;
        int status;
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        {"progress line refused, terminal", true, {1, false, 109, false},
         [] { print_progress(name_of(1, "A"), 233, 0x0007'0002); end_run(9); }, 109,
         "Runtime error 109 at 0007:0002.\r\n"},
        {"progress line short, terminal", true, {1, false, 5, true},
         [] { print_progress(name_of(1, "A"), 233, 0x0007'0002); end_run(9); }, 101,
         "ARuntime error 101 at 0007:0002.\r\n"},
        {"buffered line fails when written out", false, {1, false, 162, false},
         [] { print_checked_line("x", 1); flush_checked(0x0008'0000); end_run(9); }, 162,
         "Runtime error 162 at 0008:0000.\r\n"},
        {"usage output lost: still 0", false, {1, true, 5, false}, [] { print_usage(); }, 0, ""},
        {"fatal output lost: still 1", false, {1, true, 5, false}, [] { report_fatal(fatal_entry_write); }, 1, ""},
        {"abort output lost: still its code", false, {1, true, 5, false}, [] { io_abort(17, 1); }, 17, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        fake_reset();
        fake().terminal = c.terminal;
        fake().fault = c.fault;
        EXPECT_EQ(run_reports(c.action), c.status) << c.what;
        EXPECT_EQ(fake().out, c.out) << c.what;
    }
}

TEST(ConsoleReports, InterruptEndsWith255AndPrintsNothing) {
    fake_reset();
    console_start();
    ASSERT_NE(fake().interrupt, nullptr);
    int status = -1;
    try {
        fake().interrupt();
    } catch (const RunEnded& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 255);
    EXPECT_EQ(fake().out, "");
}

} // namespace

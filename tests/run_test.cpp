// The run against the fake OS layer: the order of its operations, and every
// operation of a whole run failing in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "os_fake.h"
#include "upgrade_run.h"

namespace {

const std::vector<std::string> names = {"Ann", "Bob", "Cy"};

TEST(Run, UpgradesInPlaceAndFinishesInADurableOrder) {
    struct Case {
        std::string phonebook, temporary, directory;
    };
    for (const Case& c : {Case{"PHONE.FON", "QUORVANE.TMP", "."},
                          Case{"data/PHONE.FON", "data/QUORVANE.TMP", "data/"},
                          Case{"/PHONE.FON", "/QUORVANE.TMP", "/"}}) {
        fake_reset();
        std::string old = old_phonebook(names);
        fake_put(c.phonebook, old, 0640);
        ASSERT_EQ(run_tool({c.phonebook}), 0) << c.phonebook;
        EXPECT_EQ(fake().out, progress_lines(names));
        ASSERT_EQ(fake().files.size(), 1u) << "the temporary file is gone, nothing else is made";
        EXPECT_EQ(fake().files.at(c.phonebook)->data, upgraded(old));
        EXPECT_EQ(fake().files.at(c.phonebook)->mode, 0640u);

        const std::vector<std::string> finish = {
            "stdout",
            "flush " + c.temporary,
            "close " + c.temporary,
            "close " + c.phonebook,
            "replace " + c.temporary + " " + c.phonebook,
            "flush-directory " + c.directory,
        };
        const auto& calls = fake().calls;
        ASSERT_GE(calls.size(), finish.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()), finish);
        EXPECT_EQ(calls[1], "read " + c.phonebook);
        EXPECT_EQ(calls[2], "create " + c.temporary);
    }
}

TEST(Run, ThePhonebookIsNeverItsOwnTemporaryFile) {
    fake_reset();
    std::string old = old_phonebook(names);
    fake_put("QUORVANE.TMP", old);
    EXPECT_EQ(run_tool({"QUORVANE.TMP"}), 1);
    EXPECT_EQ(fake().out, fatal_report("Could not create temporary file"));
    EXPECT_EQ(fake().files.at("QUORVANE.TMP")->data, old);
}

TEST(Run, APathTooLongForTheTemporaryFileIsRefused) {
    fake_reset();
    std::string path = std::string(os_path_max - 8, 'd') + "/P.FON";
    fake_put(path, old_phonebook(names));
    EXPECT_EQ(run_tool({path}), 1);
    EXPECT_EQ(fake().out, fatal_report("Could not create temporary file"));
}

// What a run must end with when the given call of a clean run fails.
struct Expected {
    int status;
    std::string report; // the last bytes on standard output
};

Expected expected_for(const std::vector<std::string>& calls, std::size_t index, int code) {
    const std::string& call = calls[index];
    auto first = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0) return i == index;
        return false;
    };
    auto fatal = [](const char* m) { return Expected{1, fatal_report(m)}; };
    auto abort = [&](const char* where) {
        char text[64];
        std::snprintf(text, sizeof text, "Runtime error %03d at %s.\r\n", code, where);
        return Expected{code, text};
    };
    if (call.rfind("open ", 0) == 0) return fatal("Could not open phonebook");
    if (call.rfind("read ", 0) == 0) return first("read ") ? fatal("Error in start of phonebook")
                                                           : fatal("Error in phonebook, maybe wrong version");
    if (call.rfind("create ", 0) == 0) return fatal("Could not create temporary file");
    if (call.rfind("write ", 0) == 0) return first("write ") ? fatal("Could not write header")
                                                             : fatal("Could not write entry");
    if (call == "stdout") {
        bool last_output = index + 1 < calls.size() && calls[index + 1].rfind("flush ", 0) == 0;
        return abort(last_output ? "0008:0000" : "0007:0002");
    }
    if (call.rfind("flush-directory ", 0) == 0) return abort("0008:0005");
    if (call.rfind("flush ", 0) == 0) return abort("0008:0001");
    if (call == "close QUORVANE.TMP") return abort("0008:0002");
    if (call.rfind("close ", 0) == 0) return abort("0008:0003");
    if (call.rfind("replace ", 0) == 0) return abort("0008:0004");
    ADD_FAILURE() << "no expectation for " << call;
    return {};
}

TEST(Run, EveryCallFailingInTurnEndsAsReportedAndKeepsThePhonebookWhole) {
    std::string old = old_phonebook(names);
    std::string converted = upgraded(old);
    int points = 0;
    for (bool terminal : {false, true}) {
        fake_reset();
        fake().terminal = terminal;
        fake_put("PHONE.FON", old);
        ASSERT_EQ(run_tool({"PHONE.FON"}), 0);
        const std::vector<std::string> clean = fake().calls;

        for (std::size_t k = 0; k < clean.size(); ++k) {
            struct Mode {
                bool onward;
                bool short_transfer;
            };
            for (Mode m : {Mode{false, false}, Mode{false, true}, Mode{true, false}, Mode{true, true}}) {
                fake_reset();
                fake().terminal = terminal;
                fake_put("PHONE.FON", old);
                fake().fault = FakeFault{static_cast<int>(k + 1), m.onward, 5, m.short_transfer};
                int status = run_tool({"PHONE.FON"});
                ++points;

                const std::string& call = clean[k];
                bool transfer = call.rfind("write", 0) == 0 || call == "stdout";
                int code = m.short_transfer && transfer ? 101 : 5;
                Expected want = expected_for(clean, k, code);
                std::string where = call + (m.onward ? ", onward" : ", once") +
                                    (m.short_transfer ? ", short" : ", refused") +
                                    (terminal ? ", terminal" : ", redirected");
                EXPECT_EQ(status, want.status) << where;
                // With every later call failing too, the report itself is lost.
                if (!m.onward) {
                    const std::string& out = fake().out;
                    EXPECT_TRUE(out.size() >= want.report.size() &&
                                out.compare(out.size() - want.report.size(), std::string::npos, want.report) == 0)
                        << where << ": printed " << out;
                }

                auto phonebook = fake().files.find("PHONE.FON");
                ASSERT_NE(phonebook, fake().files.end()) << where;
                const std::string& now = phonebook->second->data;
                bool after_replace = call.rfind("flush-directory", 0) == 0;
                EXPECT_EQ(now, after_replace ? converted : old) << where;
            }
        }
    }
    EXPECT_GT(points, 50);
}

} // namespace

// What Windows carries from the phonebook onto the run's file beside its
// bytes (os_carry.h), on the fake OS layer: the order of the calls, each one
// failing in turn, and a stop before each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "os_fake.h"

namespace {

const std::vector<std::string> names = {"Ann", "Bob", "Cy"};
const std::vector<std::string> streams = {"Zone.Identifier", "Notes"};

// A fresh fake that carries, as Windows does, with a phonebook that has two
// named streams.
void ready(const std::string& old) {
    fake_reset();
    fake().carries = true;
    fake_put("PHONE.FON", old);
    fake().files.at("PHONE.FON")->streams = streams;
}

// The calls of the run from the temporary file's creation to its first write.
std::vector<std::string> carried(const std::vector<std::string>& calls) {
    std::vector<std::string> between;
    bool in = false;
    for (const std::string& c : calls) {
        if (c.rfind("write ", 0) == 0) break;
        if (in) between.push_back(c);
        in = in || c == "create QUORVANE.TMP";
    }
    return between;
}

TEST(Carry, EveryPartGoesOnBeforeAByteIsWritten) {
    const std::string old = old_phonebook(names);
    ready(old);
    ASSERT_EQ(run_tool({"PHONE.FON"}), 0);
    // clang-format off
    const std::vector<std::string> order = {
        "encryption QUORVANE.TMP", "inheritance QUORVANE.TMP", "compression QUORVANE.TMP",
        "stream QUORVANE.TMP:Zone.Identifier", "stream QUORVANE.TMP:Notes",
        "creation-time QUORVANE.TMP", "marks QUORVANE.TMP"};
    // clang-format on
    EXPECT_EQ(carried(fake().calls), order);
    ASSERT_EQ(fake().files.size(), 1u);
    EXPECT_EQ(fake().files.at("PHONE.FON")->data, upgraded(old));
    EXPECT_EQ(fake().files.at("PHONE.FON")->streams, streams);
}

// Each call of the carrying failing (a refusal, a device's failure), and
// a stop before each: the run stops before it writes anything, the
// phonebook as it was; a failure reports that the temporary file could not
// be made and leaves nothing of it.
TEST(Carry, EachCallFailingOrAStopBeforeItLeavesThePhonebookAsItWas) {
    const std::string old = old_phonebook(names);
    ready(old);
    ASSERT_EQ(run_tool({"PHONE.FON"}), 0);
    const std::vector<std::string> clean = fake().calls;
    const std::vector<std::string> steps = carried(clean);
    ASSERT_EQ(steps.size(), 7u);
    int points = 0, violations = 0;
    for (std::size_t k = 0; k < clean.size(); ++k) {
        bool carrying = false;
        for (const std::string& step : steps) carrying = carrying || clean[k] == step;
        if (!carrying) continue;
        for (int error : {5, 162, 0}) { // 0: a stop before the call
            ready(old);
            if (error == 0)
                fake().stop_before = static_cast<int>(k + 1);
            else
                fake().fault = FakeFault{static_cast<int>(k + 1), false, error, false};
            int status = -1;
            try {
                status = run_tool({"PHONE.FON"});
            } catch (const FakeStop&) {
                status = 1000;
            }
            ++points;
            const auto& files = fake().files;
            bool whole = files.count("PHONE.FON") == 1 && files.at("PHONE.FON")->data == old &&
                         files.at("PHONE.FON")->streams == streams;
            // A stop leaves the part made, which the next run removes.
            bool nothing_left = error == 0 || files.size() == 1;
            bool reported = error == 0 ? status == 1000
                                       : status == 1 && fake().out == fatal_report("Could not create temporary file");
            bool unwritten = true;
            for (const std::string& c : fake().calls) unwritten = unwritten && c.rfind("write ", 0) != 0;
            if (!(whole && nothing_left && reported && unwritten)) {
                ++violations;
                ADD_FAILURE() << clean[k] << (error == 0 ? ": a stop before it" : ": failing with ") << error
                              << ": status " << status << (whole ? "" : ", the phonebook changed")
                              << (nothing_left ? "" : ", something left") << (unwritten ? "" : ", written");
            }
        }
    }
    std::printf("carry points %d, violations %d\n", points, violations);
}

} // namespace

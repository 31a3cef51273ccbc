// The finish of a system that cannot rename over a file (DOS), on the fake
// OS layer: every call of it failing in turn, and a stop before every call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os_renames.h"
#include "os_fake.h"

namespace {

const std::string old_book = "the old phonebook", new_book = "the converted phonebook";

// What the three names hold afterwards, as one word a name: the old file,
// the new one, or nothing.
std::string names_now() {
    auto holds = [](const char* name) -> std::string {
        auto it = fake().files.find(name);
        if (it == fake().files.end()) return "-";
        return it->second->data == old_book ? "old" : it->second->data == new_book ? "new" : "damaged";
    };
    return "phonebook " + holds("PHONE.FON") + ", temporary " + holds("QUORVANE.TMP") + ", backup " +
           holds("QUORVANE.BAK");
}

const std::string as_it_was = "phonebook old, temporary new, backup -";
const std::string stepped_aside = "phonebook -, temporary new, backup old";
const std::string in_place = "phonebook new, temporary -, backup old";
const std::string done = "phonebook new, temporary -, backup -";

// Runs the finish on a fresh fake; returns its result.
int finish() {
    fake_put("PHONE.FON", old_book);
    fake_put("QUORVANE.TMP", new_book);
    return os_replace_by_renames(OS_TEXT("QUORVANE.TMP"), OS_TEXT("PHONE.FON"), OS_TEXT("QUORVANE.BAK"));
}

TEST(DosFinish, TheOldFileStepsAsideTheNewOneTakesItsNameThenTheOldOneGoes) {
    fake_reset();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(names_now(), done);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"rename PHONE.FON QUORVANE.BAK", "rename QUORVANE.TMP PHONE.FON",
                                                      "delete QUORVANE.BAK"}));
}

TEST(DosFinish, EveryCallFailingAndAStopBeforeEveryCallLeaveAWholePhonebook) {
    fake_reset();
    ASSERT_EQ(finish(), 0);
    const std::size_t clean_calls = fake().calls.size();
    int points = 0, violations = 0;
    auto check = [&](bool ok, const std::string& where) {
        ++points;
        if (!ok) {
            ++violations;
            ADD_FAILURE() << where << ": " << names_now();
        }
    };
    // A call fails: the finish reports it, and every step before is undone.
    // With every later call failing too, an undo may fail as well; then the
    // old file waits under the backup's name, beside the new one or in its
    // stead.
    for (std::size_t k = 1; k <= clean_calls + 3; ++k) {
        for (bool onward : {false, true}) {
            for (int error : {5, 152}) {
                fake_reset();
                fake().fault = FakeFault{static_cast<int>(k), onward, error, false};
                int result = finish();
                std::string now = names_now();
                std::string where = "call " + std::to_string(k) + (onward ? " and on" : " alone") + " failing with " +
                                    std::to_string(error);
                if (k > clean_calls) {
                    check(result == 0 && now == done, where);
                } else {
                    bool undone = now == as_it_was;
                    bool left_beside = onward && (now == stepped_aside || now == in_place);
                    check(result == error && (undone || left_beside), where);
                }
            }
        }
    }
    // A stop at any moment: the phonebook's name holds the old file or the
    // new one, or the old one waits under the backup's name for the user.
    for (std::size_t k = 1; k <= clean_calls + 1; ++k) {
        fake_reset();
        fake().stop_before = static_cast<int>(k);
        bool stopped = false;
        try {
            finish();
        } catch (const FakeStop&) {
            stopped = true;
        }
        std::string now = names_now();
        check(stopped == (k <= clean_calls) &&
                  (now == as_it_was || now == stepped_aside || now == in_place || now == done),
              "a stop before call " + std::to_string(k));
    }
    std::printf("dos finish points %d, violations %d\n", points, violations);
}

} // namespace

// The finish by renames (FAT and its kin, DOS) on the fake OS layer: every
// call of it failing in turn, and a stop before every call; and which file
// systems get it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "os_fake.h"
#include "os_file_systems.h"
#include "os_renames.h"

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

TEST(RenamesFinish, TheOldFileStepsAsideTheNewOneTakesItsNameThenTheOldOneGoesEachStepFlushed) {
    fake_reset();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(names_now(), done);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"rename PHONE.FON QUORVANE.BAK", "flush-entry QUORVANE.BAK",
                                                      "rename QUORVANE.TMP PHONE.FON", "flush-entry PHONE.FON",
                                                      "delete QUORVANE.BAK"}));
}

TEST(RenamesFinish, EveryCallFailingAndAStopBeforeEveryCallLeaveAWholePhonebook) {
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
    std::printf("renames finish points %d, violations %d\n", points, violations);
}

// The file systems on which a rename over a file is not one step on the
// disk, by what each platform tells of a directory's file system.
TEST(RenamesFinish, IsChosenWhereARenameOverAFileIsNoOneStep) {
    struct Linux {
        const char* what;
        std::uint64_t magic;
        bool renames;
    };
    // clang-format off
    const Linux linux_cases[] = {
        {"vfat", 0x4d44, true}, {"exfat", 0x2011BAB0, true}, {"ntfs3", 0x7366746e, true},
        {"ntfs-3g and other FUSE mounts", 0x65735546, true}, {"hfsplus", 0x482b, true},
        {"ext2, ext3, ext4", 0xEF53, false}, {"xfs", 0x58465342, false}, {"btrfs", 0x9123683E, false},
        {"tmpfs", 0x01021994, false}, {"overlayfs", 0x794c7630, false}, {"nfs", 0x6969, false},
        {"cifs", 0xFF534D42, false}, {"smb2", 0xFE534D42, false}, {"f2fs", 0xF2F52010, false},
    };
    // clang-format on
    for (const Linux& c : linux_cases) EXPECT_EQ(finish_by_renames_on_linux(c.magic), c.renames) << c.what;
    struct Windows {
        const wchar_t* name;
        bool renames;
    };
    // clang-format off
    const Windows windows_cases[] = {
        {L"FAT", true}, {L"FAT32", true}, {L"FAT16", true}, {L"exFAT", true}, {L"EXFAT", true},
        {L"NTFS", false}, {L"ReFS", false}, {L"FA", false}, {L"", false}, {L"CDFS", false},
    };
    // clang-format on
    for (const Windows& c : windows_cases) {
        std::string name(c.name, c.name + std::wcslen(c.name));
        EXPECT_EQ(finish_by_renames_on_windows(c.name), c.renames) << name;
    }
}

} // namespace

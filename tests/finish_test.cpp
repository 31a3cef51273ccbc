// The two finishes on the fake OS layer, by renames (FAT and its kin, DOS)
// and in one step (by an exchange of names, or by a rename over the old
// file): their calls, every call failing in turn, a stop before every call,
// and another program's file put under the temporary name before every
// call; and which file systems get which.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "os_fake.h"
#include "os_file_systems.h"
#include "os_renames.h"

namespace {

const std::string old_book = "the old phonebook", new_book = "the converted phonebook",
                  foreign_book = "another program's file";

// What the three names hold, as one word a name: the old file, the new one,
// another program's, or nothing.
std::string names_now() {
    auto holds = [](const char* name) -> std::string {
        auto it = fake().files.find(name);
        if (it == fake().files.end()) return "-";
        const std::string& d = it->second->data;
        return d == old_book ? "old" : d == new_book ? "new" : d == foreign_book ? "foreign" : "damaged";
    };
    return "phonebook " + holds("PHONE.FON") + ", temporary " + holds("QUORVANE.TMP") + ", backup " +
           holds("QUORVANE.BAK");
}

const std::string as_it_was = "phonebook old, temporary new, backup -";
const std::string name_missing = "phonebook -, temporary new, backup old";
const std::string in_place = "phonebook new, temporary -, backup old";
const std::string exchanged = "phonebook new, temporary old, backup -";
const std::string done = "phonebook new, temporary -, backup -";

// A way to finish: by renames, or in one step where the file system can
// exchange two names or where it cannot.
struct Way {
    const char* what;
    bool by_renames, exchange;
};
const Way ways[] = {{"by renames", true, false},
                    {"in one step, by an exchange", false, true},
                    {"in one step, by a rename", false, false}};

// Readies a fresh fake for the finish `way`: the old phonebook, and the
// run's own converted file under the temporary name, told by `*mine`.
void ready(const Way& way, os_file* mine) {
    fake_reset();
    fake().finish_by_renames = way.by_renames;
    fake().exchange = way.exchange;
    fake_put("PHONE.FON", old_book);
    fake_put("QUORVANE.TMP", new_book);
    *mine = os_file{0, 1, fake().files.at("QUORVANE.TMP")->inode, 0644, 0, 0};
}

// Runs the finish on the fake as ready() left it; returns its result.
int finish(os_file* mine, bool* aside) {
    return os_replace(OS_TEXT("QUORVANE.TMP"), mine, OS_TEXT("PHONE.FON"), OS_TEXT("QUORVANE.BAK"), aside);
}

TEST(Finish, EachWayChecksTheRunsOwnFileAtEveryStepAndFlushesEachRename) {
    // clang-format off
    const std::vector<std::string> calls[] = {
        {"replace QUORVANE.TMP PHONE.FON", "named QUORVANE.TMP", "rename PHONE.FON QUORVANE.BAK",
         "flush-entry QUORVANE.BAK", "named QUORVANE.TMP", "rename QUORVANE.TMP PHONE.FON", "flush-entry PHONE.FON",
         "named PHONE.FON", "delete QUORVANE.BAK"},
        {"replace QUORVANE.TMP PHONE.FON", "exchange QUORVANE.TMP PHONE.FON", "named PHONE.FON",
         "delete QUORVANE.TMP"},
        {"replace QUORVANE.TMP PHONE.FON", "exchange QUORVANE.TMP PHONE.FON", "named QUORVANE.TMP",
         "rename-over QUORVANE.TMP PHONE.FON"},
    };
    // clang-format on
    for (std::size_t w = 0; w < std::size(ways); ++w) {
        os_file mine;
        ready(ways[w], &mine);
        bool aside = true;
        EXPECT_EQ(finish(&mine, &aside), 0) << ways[w].what;
        EXPECT_FALSE(aside) << ways[w].what;
        EXPECT_EQ(names_now(), done) << ways[w].what;
        EXPECT_EQ(fake().calls, calls[w]) << ways[w].what;
    }
}

// True when every rename and exchange among `calls` from call number
// `from` on (an undo's) is followed at once by the flush of its new name: an
// undone failure must stay undone through a power cut.
bool each_undo_flushed(const std::vector<std::string>& calls, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i) {
        const std::string& c = calls[i];
        if (c.rfind("rename ", 0) != 0 && c.rfind("exchange ", 0) != 0) continue;
        const std::string to = c.substr(c.rfind(' ') + 1);
        if (i + 1 >= calls.size() || calls[i + 1] != "flush-entry " + to) return false;
    }
    return true;
}

TEST(Finish, EveryCallFailingAndAStopBeforeEveryCallLeaveAWholePhonebook) {
    int points = 0, violations = 0;
    auto check = [&](bool ok, const std::string& where) {
        ++points;
        if (!ok) {
            ++violations;
            ADD_FAILURE() << where << ": " << names_now();
        }
    };
    for (const Way& way : ways) {
        os_file mine;
        bool aside = false;
        ready(way, &mine);
        ASSERT_EQ(finish(&mine, &aside), 0);
        const std::size_t clean_calls = fake().calls.size();
        // A call fails: the finish reports it, and every step before is
        // undone. With every later call failing too, an undo may fail as
        // well; then the old file waits under the backup's name, beside the
        // new one or in its stead, or, exchanged, under the temporary name
        // beside the new one, and the finish says so.
        for (std::size_t k = 1; k <= clean_calls + 3; ++k) {
            for (bool onward : {false, true}) {
                for (int error : {5, 152}) {
                    ready(way, &mine);
                    fake().fault = FakeFault{static_cast<int>(k), onward, error, false};
                    aside = false;
                    int result = finish(&mine, &aside);
                    std::string now = names_now();
                    std::string where = std::string(way.what) + ", call " + std::to_string(k) +
                                        (onward ? " and on" : " alone") + " failing with " + std::to_string(error);
                    if (k > clean_calls) {
                        check(result == 0 && now == done && !aside, where);
                    } else {
                        // Undone, and each step of the undo on the disk.
                        bool undone = now == as_it_was && !aside && (onward || each_undo_flushed(fake().calls, k));
                        bool left_backed_up = onward && (now == name_missing || now == in_place) && aside;
                        bool left_exchanged = onward && now == exchanged && aside;
                        check(result == error && (undone || left_backed_up || left_exchanged), where);
                    }
                }
            }
        }
        // A stop at any moment: the phonebook's name holds the old file or
        // the new one, or the old one waits under the backup's name for the
        // user, or under the temporary name beside the new one.
        for (std::size_t k = 1; k <= clean_calls + 1; ++k) {
            ready(way, &mine);
            fake().stop_before = static_cast<int>(k);
            bool stopped = false;
            try {
                finish(&mine, &aside);
            } catch (const FakeStop&) {
                stopped = true;
            }
            std::string now = names_now();
            check(stopped == (k <= clean_calls) &&
                      (now == as_it_was || now == name_missing || now == in_place || now == exchanged || now == done),
                  std::string(way.what) + ", a stop before call " + std::to_string(k));
        }
    }
    std::printf("finish points %d, violations %d\n", points, violations);
}

// Another program at work in the folder (a run of another build, which does
// not see this run's hold and takes its QUORVANE.TMP for a leftover): just
// before any call of the finish, it removes the run's file, and puts a file
// of its own under the name or not. The run's file is gone, so the phonebook
// must end as it was, and the finish fail with 032 or 002; the other
// program's file is never put in the phonebook's place; at no moment is the
// old phonebook nowhere.
TEST(Finish, AnotherProgramsFileUnderTheTemporaryNameIsNeverPutInPlace) {
    int points = 0, lost = 0;
    std::string open_window;
    for (const Way& way : ways) {
        os_file mine;
        bool aside = false;
        ready(way, &mine);
        ASSERT_EQ(finish(&mine, &aside), 0);
        const std::vector<std::string> clean = fake().calls;
        for (std::size_t k = 0; k < clean.size(); ++k) {
            // Where names cannot be exchanged, the one call between the last
            // check and the rename over the old file is the moment no check
            // can close.
            if (clean[k].rfind("rename-over ", 0) == 0) {
                open_window = std::string(way.what) + ", just before " + clean[k];
                continue;
            }
            for (bool puts_its_own : {true, false}) {
                ready(way, &mine);
                int seen = 0;
                fake().meddle = [&](const std::string&) {
                    if (++seen != static_cast<int>(k) + 1) return;
                    fake().files.erase("QUORVANE.TMP");
                    if (puts_its_own) fake_put("QUORVANE.TMP", foreign_book);
                };
                aside = false;
                int result = finish(&mine, &aside);
                fake().meddle = nullptr;
                ++points;
                std::string now = names_now();
                std::string where = std::string(way.what) + ": " + (puts_its_own ? "its own file" : "nothing") +
                                    " under the temporary name before " + clean[k];
                // After the run's file took the phonebook's name, the other
                // program finds under the temporary name nothing or, after an
                // exchange, the old phonebook, whose place is taken anyway.
                bool replaced = now.rfind("phonebook new, ", 0) == 0 && now.find("backup -") != std::string::npos;
                bool unchanged = now.rfind("phonebook old, ", 0) == 0 && now.find("backup -") != std::string::npos;
                bool ok = (result == 0 && replaced) || ((result == 32 || result == 2) && unchanged && !aside);
                if (!ok) {
                    ++lost;
                    ADD_FAILURE() << where << ": result " << result << ", " << now;
                }
            }
        }
    }
    std::printf("another program's file points %d, phonebook lost or replaced by it %d (left open: %s)\n", points, lost,
                open_window.c_str());
}

// The file systems on which a rename over a file is not one step on the
// disk, by what each platform tells of a directory's file system.
TEST(Finish, TheFinishByRenamesIsChosenWhereARenameOverAFileIsNoOneStep) {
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

// The platform's own OS layer on real files (under Wine for the Windows
// build): the calls of the finish by renames, which the run reaches only on
// some file systems.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os.h"
#include "os_renames.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory, removed with what it holds at the end of its life.
struct Directory {
    fs::path path;
    Directory() {
        path = fs::temp_directory_path() /
               ("booklift-os-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~Directory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    fs::path::string_type at(const char* name) const { return (path / name).native(); }
};

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What `path` holds, or "<none>".
std::string holds(const fs::path& path) {
    if (!fs::exists(path)) return "<none>";
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the run's own QUORVANE.TMP in `d`, as os_create_beside does, beside
// P.FON, holding `bytes`, and closes it; `*file` is what tells it afterwards.
void make_temporary(const Directory& d, const std::string& bytes, os_file* file) {
    os_file phonebook;
    ASSERT_EQ(os_open_existing(d.at("P.FON").c_str(), &phonebook), 0);
    ASSERT_EQ(os_create_beside(d.at("QUORVANE.TMP").c_str(), d.at("QUORVANE.BAK").c_str(), &phonebook, file), 0);
    std::size_t stored = 0;
    ASSERT_EQ(os_write(file, bytes.data(), bytes.size(), &stored), 0);
    ASSERT_EQ(os_close(file), 0);
    ASSERT_EQ(os_close(&phonebook), 0);
}

// Both finishes on real files: the run's own file takes the phonebook's
// name, and nothing else is left.
TEST(OsLayer, BothFinishesOnRealFiles) {
    for (bool by_renames : {false, true}) {
        Directory d;
        put(d.path / "P.FON", "old");
        os_file temporary;
        make_temporary(d, "new", &temporary);
        bool left_beside = true;
        int e = by_renames ? os_replace_by_renames(d.at("QUORVANE.TMP").c_str(), &temporary, d.at("P.FON").c_str(),
                                                   d.at("QUORVANE.BAK").c_str(), &left_beside)
                           : os_replace_in_one_step(d.at("QUORVANE.TMP").c_str(), &temporary, d.at("P.FON").c_str(),
                                                    &left_beside);
        const char* what = by_renames ? "by renames" : "in one step";
        EXPECT_EQ(e, 0) << what;
        EXPECT_EQ(holds(d.path / "P.FON"), "new") << what;
        EXPECT_EQ(holds(d.path / "QUORVANE.TMP"), "<none>") << what;
        EXPECT_EQ(holds(d.path / "QUORVANE.BAK"), "<none>") << what;
        EXPECT_EQ(os_flush_replacement(d.at("P.FON").c_str()), 0) << what;
    }
}

// The run's file, closed, then removed by another program, which makes a
// file of its own under the name: that file is told from the run's, though
// the file system would give it the freed file's number.
TEST(OsLayer, AClosedFileIsToldFromOneMadeAnewUnderItsName) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows program only marks for deletion a file that another one holds open: the name stays "
                    "the run's file's; a host program's removal under Wine is Tool.WindowsTheRunsFileIsNeverAnother's";
#endif
    int told = 0, rounds = 0;
    for (; rounds < 20; ++rounds) {
        Directory d;
        put(d.path / "P.FON", "old");
        os_file temporary;
        make_temporary(d, "new", &temporary);
        EXPECT_EQ(os_names_file(d.at("QUORVANE.TMP").c_str(), &temporary), 0);
        std::error_code ignored;
        fs::remove(d.path / "QUORVANE.TMP", ignored);
        put(d.path / "QUORVANE.TMP", "another's");
        told += os_names_file(d.at("QUORVANE.TMP").c_str(), &temporary) == os_not_this_file;
    }
    EXPECT_EQ(told, rounds);
}

// Another run's backup is never replaced: not by a rename, and no temporary
// file is made beside it.
TEST(OsLayer, ABackupIsNeverReplaced) {
    Directory d;
    put(d.path / "P.FON", "old");
    put(d.path / "QUORVANE.BAK", "another run's");
    EXPECT_NE(os_rename(d.at("P.FON").c_str(), d.at("QUORVANE.BAK").c_str()), 0);
    EXPECT_EQ(holds(d.path / "P.FON"), "old");
    EXPECT_EQ(holds(d.path / "QUORVANE.BAK"), "another run's");
    os_file phonebook, temporary;
    ASSERT_EQ(os_open_existing(d.at("P.FON").c_str(), &phonebook), 0);
    EXPECT_EQ(os_create_beside(d.at("QUORVANE.TMP").c_str(), d.at("QUORVANE.BAK").c_str(), &phonebook, &temporary), 5);
    EXPECT_EQ(holds(d.path / "QUORVANE.TMP"), "<none>");
    EXPECT_EQ(os_close(&phonebook), 0);
}

} // namespace

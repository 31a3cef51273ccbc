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

TEST(OsLayer, TheFinishByRenamesOnRealFiles) {
    Directory d;
    put(d.path / "P.FON", "old");
    put(d.path / "QUORVANE.TMP", "new");
    EXPECT_EQ(os_replace_by_renames(d.at("QUORVANE.TMP").c_str(), d.at("P.FON").c_str(), d.at("QUORVANE.BAK").c_str()),
              0);
    EXPECT_EQ(holds(d.path / "P.FON"), "new");
    EXPECT_EQ(holds(d.path / "QUORVANE.TMP"), "<none>");
    EXPECT_EQ(holds(d.path / "QUORVANE.BAK"), "<none>");
    EXPECT_EQ(os_flush_replacement(d.at("P.FON").c_str()), 0);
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
    EXPECT_EQ(os_create_beside(d.at("QUORVANE.TMP").c_str(), &phonebook, &temporary), 5);
    EXPECT_EQ(holds(d.path / "QUORVANE.TMP"), "<none>");
    EXPECT_EQ(os_close(&phonebook), 0);
}

} // namespace

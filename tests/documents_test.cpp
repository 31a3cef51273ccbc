// The documents against the code: every message the tool prints, every error
// number it reports and every step it names must stand in the man page, and
// in the README.TXT of each build that can meet it, so that no reference
// falls behind the code. The messages, numbers and steps are read from the
// sources themselves.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string source(const std::string& path) {
    std::ifstream in(std::string(BOOKLIFT_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << path << " cannot be read";
    return s.str();
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The lines of `text` that begin, after blanks, with `start`.
std::vector<std::string> lines_beginning(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, start.size(), start) == 0) found.push_back(line);
    }
    return found;
}

// What lies in `line` between `open` and the next `close` after it; empty
// where either is missing.
std::string between(const std::string& line, const std::string& open, const std::string& close) {
    std::size_t from = line.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    std::size_t to = line.find(close, from);
    return to == std::string::npos ? "" : line.substr(from, to - from);
}

TEST(Documents, NameEveryMessageErrorNumberAndStep) {
    // The steps, as io_abort prints them: "SSSS:OOOO", from
    // "constexpr Location at_NAME = 0xSSSS'OOOO;". The one after the finish
    // has nothing left to write, so it is never reported.
    std::set<std::string> steps;
    for (const std::string& line : lines_beginning(source("upgrade/upgrade_run.h"), "constexpr Location at_")) {
        std::string hex = upper(between(line, "= 0x", ";"));
        ASSERT_EQ(hex.size(), 9u) << line;
        steps.insert(hex.substr(0, 4) + ":" + hex.substr(5, 4));
    }
    ASSERT_EQ(steps.erase("0009:0000"), 1u) << "the end of the run's location is no longer 0009:0000";
    // The messages: the fatal texts and the refusal.
    std::set<std::string> messages;
    for (const char* kind : {"constexpr const char fatal_", "constexpr const char refusal_038"})
        for (const std::string& line : lines_beginning(source("upgrade/console_reports.h"), kind))
            messages.insert(between(line, "\"", "\";"));
    // The error numbers, as the report prints them: three digits, from
    // "constexpr int os_NAME = N;".
    std::set<std::string> numbers;
    for (const std::string& line : lines_beginning(source("os/os.h"), "constexpr int os_")) {
        char text[8];
        std::snprintf(text, sizeof text, "%03d", std::stoi(between(line, "= ", ";")));
        numbers.insert(text);
    }
    ASSERT_GE(steps.size(), 10u);
    ASSERT_GE(messages.size(), 7u);
    ASSERT_GE(numbers.size(), 14u);

    // What a build cannot meet, and why.
    struct Document {
        const char* path;
        std::set<std::string> not_met;
    };
    // clang-format off
    const Document documents[] = {
        {"doc/booklift.1.in", {}},
        // DOS keeps no extended attributes, and it has no pipes.
        {"doc/readme-dos.txt", {"0005:0001", "109"}},
        {"doc/readme-windows.txt", {}},
    };
    // clang-format on
    int checked = 0;
    for (const Document& d : documents) {
        const std::string text = source(d.path);
        auto lacks = [&](const std::set<std::string>& wanted, const char* what) {
            for (const std::string& w : wanted) {
                if (d.not_met.count(w) != 0) continue;
                ++checked;
                // A number stands alone, not inside a longer one.
                bool found = false;
                for (std::size_t at = text.find(w); at != std::string::npos && !found; at = text.find(w, at + 1)) {
                    auto digit = [&](std::size_t i) {
                        return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
                    };
                    found = !(std::isdigit(static_cast<unsigned char>(w[0])) &&
                              ((at > 0 && digit(at - 1)) || digit(at + w.size())));
                }
                EXPECT_TRUE(found) << d.path << " lacks the " << what << " " << w;
            }
        };
        lacks(steps, "step");
        lacks(messages, "message");
        lacks(numbers, "error number");
    }
    std::printf("documents: %zu steps, %zu messages, %zu error numbers; %d mentions checked in %zu documents\n",
                steps.size(), messages.size(), numbers.size(), checked, std::size(documents));
}

// The recovery after a cut finish stands in four documents, one for each
// kind of reader: each must hold every state's steps, in its own commands:
// keep the upgrade, go back, put away a QUORVANE.BAK of the user's own, and
// never delete a backup while a phonebook's name is missing; the disk checked
// first.
TEST(Documents, TellTheSameRecoveryAfterACutFinish) {
    struct Document {
        const char* path;
        const char* rename; // the command that renames a file, as its reader types it
        const char* check;  // the command that checks the disk first
    };
    // clang-format off
    const Document documents[] = {
        {"README.md", "mv", "fsck.vfat"},
        {"doc/booklift.1.in", "mv", "fsck.vfat"},
        {"doc/readme-dos.txt", "ren", "chkdsk /f"},
        {"doc/readme-windows.txt", "ren", "chkdsk e: /f"},
    };
    // clang-format on
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    int steps = 0;
    for (const Document& d : documents) {
        // Words as they are read: lines run on, and the man page's quotes,
        // which its markup needs, go.
        std::string text;
        for (char c : lower(source(d.path))) {
            if (c == '"') continue;
            bool blank = c == ' ' || c == '\n' || c == '\r';
            if (blank && !text.empty() && text.back() == ' ') continue;
            text += blank ? ' ' : c;
        }
        const std::string r = d.rename;
        const std::vector<std::string> wanted = {r + " quorvane.tmp phone.fon",
                                                 r + " quorvane.bak phone.fon",
                                                 r + " quorvane.bak mine.bak",
                                                 "never delete",
                                                 "allready a 0.38 phonebook",
                                                 "as large as the phonebook was",
                                                 d.check};
        for (const std::string& w : wanted) {
            ++steps;
            EXPECT_NE(text.find(w), std::string::npos) << d.path << " lacks \"" << w << "\"";
        }
    }
    std::printf("recovery: %d steps checked in %zu documents\n", steps, std::size(documents));
}

} // namespace

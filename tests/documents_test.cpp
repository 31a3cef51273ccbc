// The documents against the code: every message the tool prints, every error
// number it reports and every step it names must stand in the man page, and
// in the README.TXT of each build that can meet it, so that no reference
// falls behind the code. The messages, numbers and steps are read from the
// sources themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string source(const std::string& path) {
    std::ifstream in(std::string(BOOKLIFT_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << path << " cannot be read";
    return s.str();
}

// Every match of `pattern`'s first group in `text`, or of the first two
// joined by `join`.
std::set<std::string> all(const std::string& text, const std::string& pattern, const std::string& join = "") {
    std::set<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.insert(join.empty() ? (*it)[1].str() : (*it)[1].str() + join + (*it)[2].str());
    return found;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(Documents, NameEveryMessageErrorNumberAndStep) {
    // The steps, as io_abort prints them: "SSSS:OOOO". The one after the
    // finish has nothing left to write, so it is never reported.
    std::set<std::string> steps;
    for (const std::string& s : all(source("upgrade/upgrade_run.h"),
                                    R"(constexpr Location at_\w+ = 0x([0-9A-Fa-f]{4})'([0-9A-Fa-f]{4});)", ":"))
        steps.insert(upper(s));
    ASSERT_EQ(steps.erase("0009:0000"), 1u) << "the end of the run's location is no longer 0009:0000";
    // The messages: the fatal texts and the refusal.
    std::set<std::string> messages = all(source("upgrade/console_reports.h"),
                                         R"re(constexpr const char (?:fatal_\w+|refusal_038)\[\] = "([^"]+)";)re");
    // The error numbers, as the report prints them: three digits.
    std::set<std::string> numbers;
    for (const std::string& n : all(source("os/os.h"), R"(constexpr int os_\w+ = (\d+);)")) {
        char text[8];
        std::snprintf(text, sizeof text, "%03d", std::stoi(n));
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
        // DOS keeps no extended attributes, its last flush (a disk reset)
        // cannot fail, and it has no pipes.
        {"doc/readme-dos.txt", {"0005:0001", "0008:0005", "109"}},
        // Windows keeps no extended attributes.
        {"doc/readme-windows.txt", {"0005:0001"}},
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

} // namespace

// The path helpers: directory parts, bounded copies and paths beside a file,
// with the platform's separators and with DOS's and Windows' own.
#include <gtest/gtest.h>

#include <string>

#include "os_paths.h"

namespace {

using Text = std::basic_string<os_char>;

const os_char slash[] = OS_TEXT("/");
const os_char dos[] = OS_TEXT("\\/:");

// `path` made of `count` directory characters, a separator and `name`.
Text deep(std::size_t count, const os_char* name) { return Text(count, OS_TEXT('d')) + OS_TEXT("/") + name; }

TEST(Paths, DirectoryParts) {
    struct Case {
        Text path;
        const os_char* separators;
        std::size_t directory;
    };
    // clang-format off
    const Case cases[] = {
        {OS_TEXT(""), slash, 0},
        {OS_TEXT("P.FON"), slash, 0},
        {OS_TEXT("a/P.FON"), slash, 2},
        {OS_TEXT("/P.FON"), slash, 1},
        {OS_TEXT("a/b/"), slash, 4},
        {OS_TEXT("/"), slash, 1},
        {OS_TEXT("a\\P.FON"), slash, 0}, // a backslash is a letter on POSIX
        {OS_TEXT("a\\P.FON"), dos, 2},
        {OS_TEXT("C:P.FON"), dos, 2},
        {OS_TEXT("C:\\DATA\\P.FON"), dos, 8},
        {OS_TEXT("a/b\\P.FON"), dos, 4},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(directory_length(c.path.c_str(), c.separators), c.directory);
}

TEST(Paths, CopiesAreBoundedAndNeverCut) {
    os_char out[os_path_max];
    Text longest(os_path_max - 1, OS_TEXT('x')); // with its terminator, exactly the buffer
    EXPECT_TRUE(copy_path(out, 0, longest.c_str()));
    EXPECT_EQ(Text(out), longest);
    Text one_more(os_path_max, OS_TEXT('x'));
    EXPECT_FALSE(copy_path(out, 0, one_more.c_str()));
    EXPECT_EQ(out[0], 0) << "a refused copy leaves an empty path, not a cut one";
    // From an index: what is before it stays.
    const Text head = OS_TEXT("dir/");
    for (std::size_t i = 0; i <= head.size(); ++i) out[i] = head.c_str()[i];
    Text rest(os_path_max - 1 - head.size(), OS_TEXT('y'));
    EXPECT_TRUE(copy_path(out, head.size(), rest.c_str()));
    EXPECT_EQ(Text(out), head + rest);
    EXPECT_FALSE(copy_path(out, head.size(), (rest + OS_TEXT("y")).c_str()));
    EXPECT_EQ(Text(out), head);
    EXPECT_FALSE(copy_path(out, os_path_max, OS_TEXT("")));
    EXPECT_TRUE(copy_path(out, os_path_max - 1, OS_TEXT("")));
}

TEST(Paths, BesideAFile) {
    const os_char name[] = OS_TEXT("QUORVANE.TMP");
    const std::size_t name_length = sizeof name / sizeof name[0] - 1;
    // A directory of `room` characters and its separator leave just room
    // for the name and its terminator.
    const std::size_t room = os_path_max - 1 - name_length - 1;
    struct Case {
        Text path;
        const os_char* separators;
        bool fits;
        Text beside;
    };
    // clang-format off
    const Case cases[] = {
        {OS_TEXT("P.FON"), slash, true, name},
        {OS_TEXT("data/P.FON"), slash, true, Text(OS_TEXT("data/")) + name},
        {OS_TEXT("/P.FON"), slash, true, Text(OS_TEXT("/")) + name},
        {OS_TEXT("data/"), slash, true, Text(OS_TEXT("data/")) + name},
        {OS_TEXT("C:P.FON"), dos, true, Text(OS_TEXT("C:")) + name},
        {OS_TEXT("C:\\DATA\\P.FON"), dos, true, Text(OS_TEXT("C:\\DATA\\")) + name},
        {deep(room, OS_TEXT("P.FON")), slash, true, Text(room, OS_TEXT('d')) + OS_TEXT("/") + name},
        {deep(room + 1, OS_TEXT("P.FON")), slash, false, OS_TEXT("")},
    };
    // clang-format on
    for (const Case& c : cases) {
        os_char out[os_path_max];
        EXPECT_EQ(path_beside(c.path.c_str(), name, out, c.separators), c.fits) << c.path.size();
        if (c.fits) {
            EXPECT_TRUE(Text(out) == c.beside) << c.path.size();
        }
    }
}

TEST(Paths, SameText) {
    EXPECT_TRUE(same_path(OS_TEXT("/O"), OS_TEXT("/O")));
    EXPECT_FALSE(same_path(OS_TEXT("/O"), OS_TEXT("/o")));
    EXPECT_FALSE(same_path(OS_TEXT("/O"), OS_TEXT("/O ")));
    EXPECT_FALSE(same_path(OS_TEXT(""), OS_TEXT("/O")));
    EXPECT_TRUE(same_path(OS_TEXT(""), OS_TEXT("")));
}

} // namespace

// The end-to-end cases of the DOS build, under DOSBox and on FreeDOS: paths
// and drives as DOS has them, a full disk, DOS attributes on FAT, and the
// runners' loud failure wherever the program would not run as asked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// Paths, drives and leftovers as DOS has them, each compared, where the
// behaviour is the same, with the Linux build on the same files by the
// same path in host form. Drive D: is the tree's directory D.
TEST(Tool, DosPathsDrivesAndLeftovers) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        Tree before;
        std::vector<std::string> args, linux_args; // no linux_args: DOS's own behaviour
        int status;
        std::string out;
        Tree after;
    };
    // clang-format off
    const Case cases[] = {
        {"a phonebook in a subdirectory", {{"SUB/P.FON", book}}, {"SUB\\P.FON"}, {"SUB/P.FON"}, 0,
         progress_lines(three), {{"SUB/P.FON", upgraded(book)}}},
        {"a phonebook on another drive", {{"D/P.FON", book}}, {"D:\\P.FON"}, {"D/P.FON"}, 0, progress_lines(three),
         {{"D/P.FON", upgraded(book)}}},
        {"a phonebook in a subdirectory of another drive", {{"D/SUB/P.FON", book}}, {"D:\\SUB\\P.FON"},
         {"D/SUB/P.FON"}, 0, progress_lines(three), {{"D/SUB/P.FON", upgraded(book)}}},
        {"a phonebook in another drive's current directory", {{"D/P.FON", book}}, {"D:P.FON"}, {"D/P.FON"}, 0,
         progress_lines(three), {{"D/P.FON", upgraded(book)}}},
        {"a missing directory", {{"P.FON", book}}, {"NODIR\\P.FON"}, {"NODIR/P.FON"}, 1,
         fatal_report("Could not open phonebook"), {{"P.FON", book}}},
        // A finish cut short left the old phonebook under this name: nothing
        // is touched until the user has seen to it.
        {"a leftover QUORVANE.BAK", {{"P.FON", book}, {"QUORVANE.BAK", "old"}}, {"P.FON"}, {}, 1,
         fatal_report("Could not create temporary file"), {{"P.FON", book}, {"QUORVANE.BAK", "old"}}},
        {"a leftover QUORVANE.BAK beside a phonebook in a subdirectory",
         {{"SUB/P.FON", book}, {"SUB/QUORVANE.BAK", "old"}}, {"SUB\\P.FON"}, {}, 1,
         fatal_report("Could not create temporary file"), {{"SUB/P.FON", book}, {"SUB/QUORVANE.BAK", "old"}}},
        {"a QUORVANE.BAK in another directory than the phonebook's", {{"SUB/P.FON", book}, {"QUORVANE.BAK", "old"}},
         {"SUB\\P.FON"}, {}, 0, progress_lines(three), {{"SUB/P.FON", upgraded(book)}, {"QUORVANE.BAK", "old"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        mkdir((s.tree + "/D").c_str(), 0755);
        s.put(c.before);
        setenv("BOOKLIFT_DOS_D", (s.tree + "/D").c_str(), 1);
        Outcome o = s.run(c.args);
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
        if (c.linux_args.empty()) continue;
        Scratch host;
        mkdir((host.tree + "/D").c_str(), 0755);
        host.put(c.before);
        Outcome l = host.run_linux_build(c.linux_args);
        EXPECT_EQ(o.status, l.status) << c.what << ": the Linux build";
        EXPECT_EQ(o.out, l.out) << c.what << ": the Linux build";
        EXPECT_EQ(s.snapshot(), host.snapshot()) << c.what << ": the Linux build";
    }
}

TEST(Tool, DosOnAFullDisk) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    if (tool_is_freedos()) GTEST_SKIP() << "a full host folder is DOSBox's case; FreeDOS fills its own disk";
    // Drive D: a file system with room for the phonebook but not for its
    // converted copy, and one that is full. Under DOSBox every write
    // succeeds, and the failure shows only as a temporary file shorter than
    // what was written (101 at 0008:0006); on DOS itself, as the write that
    // ran short (a fatal report). The phonebook is untouched either way.
    const std::string book = old_phonebook(numbered_names(100));
    for (bool full : {false, true}) {
        Scratch s;
        std::string d = s.tree + "/D";
        mkdir(d.c_str(), 0755);
        if (geteuid() != 0 || mount("booklift-test", d.c_str(), "tmpfs", 0, "size=48k") != 0)
            GTEST_SKIP() << "cannot mount a file system here (needs root)";
        write_file(d + "/P.FON", book);
        if (full) write_file(d + "/FILL.DAT", std::string(24 * 1024, 'f'));
        setenv("BOOKLIFT_DOS_D", d.c_str(), 1);
        Outcome o = s.run({"D:\\P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_TRUE(o.status == 101 || o.status == 1) << o.status;
        EXPECT_EQ(read_file(d + "/P.FON"), book) << (full ? "a full disk" : "no room for the copy");
        umount(d.c_str());
    }
}

// DOS attributes on a real FAT file system (a disk image that DOSBox mounts
// with its own FAT driver, or FreeDOS's own disk), made and read with
// mtools: a read-only phonebook is refused, though the driver would let it
// be written, and the hidden and system marks stay with the converted file.
TEST(Tool, DosAttributesOnAFatDisk) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS build";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        const char* marks; // given with mattrib
        int status;
        std::string out, after, attributes; // the attributes as mattrib shows them
    };
    // clang-format off
    const Case cases[] = {
        {"read-only", "+r", 1, fatal_report("Could not open phonebook"), book, "  A    R     ::/P.FON"},
        {"hidden and system", "+h +s", 0, progress_lines(three), upgraded(book), "  A  SH      ::/P.FON"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        std::string image = s.root + "/d.img";
        // FAT16: DOSBox's driver mounts no FAT12 hard disk.
        std::string disk = " -i " + fat_image(s.root, image, 20000, {{"P.FON", book}}) + " ";
        ASSERT_EQ(std::system(("mattrib" + disk + c.marks + " ::P.FON").c_str()), 0);
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        Outcome o = s.run({"D:P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(first_difference(output_of("mtype" + disk + "::P.FON"), c.after), "") << c.what;
        EXPECT_EQ(output_of("mattrib" + disk + "::P.FON"), c.attributes + "\n") << c.what;
        EXPECT_EQ(output_of("mdir -a -b" + disk + "::"), "::/P.FON\n") << c.what << ": nothing else is left";
        EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0) << c.what;
    }
}

// An MZ program whose header claims an image of 32 MiB (FFFFh pages of 512
// bytes), more memory than any DOS has: a name DOS finds and cannot start.
std::string program_too_large_for_memory() {
    // clang-format off
    std::string header = {'M', 'Z', 0x40, 0, '\xFF', '\xFF', 0, 0, 2, 0, 0, 0, '\xFF', '\xFF', 0, 0,
                          0, 1, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0, 0, 0, 0, 0, 0};
    // clang-format on
    return header + std::string("\xB8\x00\x4C\xCD\x21", 5) + std::string(27, '\0'); // mov ax,4C00h / int 21h
}

// The DOS runners (BOOKLIFT_TOOL's first word, dosbox-run or freedos-run)
// fail loudly, with 125 ("could not run the program") and a message on
// standard error, in every way in which the program would not run, or not
// as asked; a shell that cannot start a command leaves the errorlevel at 0,
// and a test would pass on a run that never happened. The phonebook beside
// the run is left as it was.
TEST(Tool, DosRunnersFailLoudlyWhereTheProgramDidNotRun) {
    if (!tool_is_dos()) GTEST_SKIP() << "for the DOS runners";
    const std::vector<std::string> tool = tool_command();
    if (tool.size() < 2) GTEST_SKIP() << "BOOKLIFT_TOOL names no runner before the program";
    const bool freedos = tool_is_freedos();
    const std::string book = old_phonebook(three), program = read_file(tool.back());
    struct Case {
        const char* what;
        const char* name; // the program's name, beside the tree; "" for the program under test
        std::string bytes;
        std::vector<std::string> args;
        bool freedos_only;
    };
    // clang-format off
    const Case cases[] = {
        {"a name longer than 8.3", "BOOKLIFT1.COM", program, {"P.FON"}, false},
        {"a missing program", "NONE.COM", "", {"P.FON"}, false},
        {"a name that is no program's", "BOOKLIFT.BIN", program, {"P.FON"}, false},
        {"a program DOS cannot load (more memory than there is)", "HUGE.EXE", program_too_large_for_memory(), {},
         false},
        {"an argument with a blank", "", "", {"P FON"}, false},
        {"an argument with %, which a batch line expands", "", "", {"%PATH%"}, false},
        {"an argument with >, which a batch line takes for a redirection", "", "", {"P.FON>X.TXT"}, false},
        {"an argument with |, which a batch line takes for a pipe", "", "", {"P.FON|X"}, false},
        {"a command tail longer than DOS passes", "", "", std::vector<std::string>(13, "P.FON/ABCD"), false},
        {"a program too large for the boot floppy", "BIG.COM", std::string(2 << 20, '\x90'), {"P.FON"}, true},
    };
    // clang-format on
    int loud = 0, ran = 0;
    for (const Case& c : cases) {
        if (c.freedos_only && !freedos) continue;
        ++ran;
        Scratch s;
        s.put({{"P.FON", book}});
        std::vector<std::string> command = tool;
        if (*c.name != '\0') {
            command.back() = s.root + "/" + c.name;
            if (!c.bytes.empty()) write_file(command.back(), c.bytes);
        }
        const std::string errors = s.root + "/errors";
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int status =
            wait_for(s.start_command(command, c.args, out, {"sh", "-c", "exec \"$0\" \"$@\" 2>'" + errors + "'"}));
        close(out);
        const std::string said = read_file(errors);
        loud += status == 125 && !said.empty();
        EXPECT_EQ(status, 125) << c.what;
        EXPECT_NE(said, "") << c.what << ": nothing on standard error";
        EXPECT_EQ(read_file(s.root + "/out"), "") << c.what;
        EXPECT_EQ(s.snapshot(), (Tree{{"P.FON", book}})) << c.what;
        std::printf("  %s: %d, %s", c.what, status, said.empty() ? "(nothing said)\n" : said.c_str());
    }
    std::printf("runner calls that cannot run the program %d, failed loudly %d\n", ran, loud);
}

} // namespace

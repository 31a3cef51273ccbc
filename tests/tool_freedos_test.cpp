// The end-to-end cases of the DOS build on the FreeDOS kernel under QEMU
// (tests/hosts/freedos-run), on FAT disk images: the recovery after a cut
// finish followed as README.TXT tells it, a full FAT disk, DOS devices as
// the output, and Ctrl-C at the prompt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "tool_cases.h"

namespace {

// The recovery that README.TXT tells after a finish by renames was cut short,
// followed on FreeDOS by batch files, step by step, for a hidden and system
// phonebook, whose two files get its attributes: first what a user meets
// (plain DIR shows neither file, DIR /A does, DEL does not find a hidden
// one, a run on the cut phonebook cannot open it, a run on another phonebook
// there touches nothing), then the attributes taken off (the boot floppy has
// no ATTRIB: mtools' mattrib does it between the two boots, as ATTRIB -H -S
// would), REN and DEL as README.TXT has them, after which the phonebook is
// the converted one, refused as already at 0.38, and the other phonebook
// converts.
TEST(Tool, FreeDosRecoveryAfterACutFinish) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string old = old_phonebook(three), converted = upgraded(old), other = old_phonebook({"Zed"});
    Scratch s;
    std::string image = s.root + "/d.img";
    std::string disk = " -i " +
                       fat_image(s.root, image, 2048,
                                 {{"QUORVANE.BAK", old},
                                  {"QUORVANE.TMP", converted},
                                  {"Q.FON", other},
                                  {"BOOKLIFT.COM", read_file(tool_command().back())}}) +
                       " ";
    ASSERT_EQ(std::system(("mattrib" + disk + "+h +s ::QUORVANE.BAK ::QUORVANE.TMP").c_str()), 0);
    // Runs the batch `lines` (each ending in CR LF) on FreeDOS, drive D:
    // the disk image.
    auto run_batch = [&](const std::string& lines) {
        write_file(s.root + "/RECOVER.BAT", "D:\r\n" + lines);
        std::vector<std::string> command = tool_command();
        command.back() = s.root + "/RECOVER.BAT";
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int status = wait_for(s.start_command(command, {}, out));
        close(out);
        unsetenv("BOOKLIFT_DOS_D");
        return status;
    };
    auto file = [&](const char* name) { return output_of("mtype" + disk + "::" + name); };
    // clang-format off
    ASSERT_NE(run_batch("BOOKLIFT.COM Q.FON > D:\\Q1.OUT\r\n"
                        "BOOKLIFT.COM P.FON > D:\\P1.OUT\r\n"
                        "DIR > D:\\DIR.OUT\r\n"
                        "DIR /A > D:\\DIRA.OUT\r\n"
                        "DEL QUORVANE.BAK\r\n"
                        "DIR /A > D:\\DIRB.OUT\r\n"), 125) << read_file(s.root + "/out");
    // clang-format on
    EXPECT_EQ(file("Q1.OUT"), fatal_report("Could not create temporary file")) << "another phonebook beside the backup";
    EXPECT_EQ(file("P1.OUT"), fatal_report("Could not open phonebook")) << "the cut phonebook, run again";
    EXPECT_EQ(file("DIR.OUT").find("QUORVANE"), std::string::npos) << "plain DIR shows the hidden files:\n"
                                                                   << file("DIR.OUT");
    EXPECT_NE(file("DIRA.OUT").find("QUORVANE BAK"), std::string::npos) << "DIR /A:\n" << file("DIRA.OUT");
    EXPECT_NE(file("DIRB.OUT").find("QUORVANE BAK"), std::string::npos) << "DEL removed a hidden file:\n"
                                                                        << file("DIRB.OUT");
    ASSERT_EQ(std::system(("mattrib" + disk + "-h -s ::QUORVANE.BAK ::QUORVANE.TMP").c_str()), 0);
    // clang-format off
    ASSERT_NE(run_batch("REN QUORVANE.TMP P.FON\r\n"
                        "DEL QUORVANE.BAK\r\n"
                        "BOOKLIFT.COM P.FON > D:\\P2.OUT\r\n"
                        "BOOKLIFT.COM Q.FON > D:\\Q2.OUT\r\n"), 125) << read_file(s.root + "/out");
    // clang-format on
    EXPECT_EQ(file("P2.OUT"), refusal_line()) << "the phonebook after the recovery";
    EXPECT_EQ(file("Q2.OUT"), progress_lines({"Zed"})) << "the other phonebook after the recovery";
    EXPECT_EQ(first_difference(file("P.FON"), converted), "");
    EXPECT_EQ(first_difference(file("Q.FON"), upgraded(other)), "");
    EXPECT_EQ(output_of("mdir -a -b" + disk + ":: | grep QUORVANE"), "") << "a backup or temporary file is left";
    EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0);
}

// A full FAT disk, as DOS itself has it: the write that runs short fails at
// once ("Could not write header" or "entry"), and the phonebook is left
// whole and the file system sound, whether no cluster, one or a few are free.
TEST(Tool, DosOnAFullFatDisk) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS (a full host folder is DOSBox's case)";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string book = old_phonebook(numbered_names(100));
    for (unsigned free_clusters : {0u, 1u, 3u}) {
        Scratch s;
        std::string image = s.root + "/d.img";
        std::string disk = " -i " + fat_image(s.root, image, 1024, {{"P.FON", book}}) + " ";
        // Fill the disk up to `free_clusters` clusters.
        unsigned long free_bytes = std::stoul(output_of("mdir" + disk + ":: | sed -n 's/ bytes free//p' | tr -dc 0-9"));
        unsigned long cluster =
            std::stoul(output_of("minfo" + disk + ":: | sed -n 's/^cluster size: \\([0-9]*\\) sectors/\\1/p'")) * 512;
        ASSERT_GE(free_bytes, free_clusters * cluster + 2 * cluster);
        write_file(s.root + "/FILL.DAT", std::string(free_bytes - free_clusters * cluster, 'f'));
        ASSERT_EQ(std::system(("mcopy" + disk + "'" + s.root + "/FILL.DAT' ::FILL.DAT").c_str()), 0);
        setenv("BOOKLIFT_DOS_D", image.c_str(), 1);
        Outcome o = s.run({"D:P.FON"});
        unsetenv("BOOKLIFT_DOS_D");
        std::string where = std::to_string(free_clusters) + " clusters free";
        EXPECT_EQ(o.status, 1) << where;
        bool reported = o.out.find(fatal_report("Could not write header")) != std::string::npos ||
                        o.out.find(fatal_report("Could not write entry")) != std::string::npos;
        EXPECT_TRUE(reported) << where << ": " << o.out.substr(o.out.size() > 80 ? o.out.size() - 80 : 0);
        EXPECT_EQ(first_difference(output_of("mtype" + disk + "::P.FON"), book), "") << where;
        EXPECT_EQ(std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null").c_str()), 0) << where;
    }
}

// The console's device information words that freedos-run prints for a run
// on the screen: as the shell had it before the run and after it.
struct ConsoleWords {
    unsigned before = 0, after = 0;
};

ConsoleWords console_words(const std::string& printed) {
    ConsoleWords w;
    std::istringstream(printed) >> std::hex >> w.before >> w.after;
    return w;
}

// The console after a run must be as the shell had it before: a device, the
// console, in cooked mode (the raw bit, 20h, clear).
void expect_console_given_back(const ConsoleWords& w, const std::string& what) {
    EXPECT_EQ(w.after, w.before) << what << ": the console is not as the run found it";
    EXPECT_EQ(w.before & 0x83u, 0x83u) << what << ": no console before the run";
    EXPECT_EQ(w.after & 0x20u, 0u) << what << ": the console left in raw mode";
}

// DOS devices as standard output, on FreeDOS, whose cooked mode stops a write
// at byte 1A, which names may hold: the console (the screen, as at the DOS
// prompt), which the run has in raw mode and gives back as it found it at
// every ending; and the serial port (AUX), which keeps its mode, so that a
// name holding 1A stops the write there, which is reported as the device's
// failure (160, a write fault), not a disk's.
TEST(Tool, FreeDosDevicesAsOutput) {
    if (!tool_is_freedos())
        GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (under DOSBox its output is a file)";
    // clang-format off
    const std::vector<std::string> names = {"Ann Archer", std::string("a\x1A" "b\0c", 5), "\x1A", "Cy"};
    // clang-format on
    const std::string book = old_phonebook(names);
    struct Case {
        const char* what;
        const char* device;
        std::string old;
        std::vector<std::string> args;
        int status;
        std::string out; // what the serial port received; on the screen, not compared
        std::string after;
    };
    // clang-format off
    const Case cases[] = {
        {"names holding 1A, to the screen", "CON", book, {"P.FON"}, 0, "", upgraded(book)},
        {"a phonebook too short, to the screen", "CON", "\x01", {"P.FON"}, 1, "", "\x01"},
        {"no arguments, to the screen", "CON", book, {}, 0, "", book},
        {"names holding 1A, to the serial port", "AUX", book, {"P.FON"}, 160,
         "Ann Archer\r\na" "Runtime error 160 at 0008:0000.\r\n", book},
    };
    // clang-format on
    for (const Case& c : cases) {
        Scratch s;
        s.put({{"P.FON", c.old}});
        setenv("BOOKLIFT_FREEDOS_OUTPUT", c.device, 1);
        Outcome o = s.run(c.args);
        unsetenv("BOOKLIFT_FREEDOS_OUTPUT");
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(first_difference(read_file(s.tree + "/P.FON"), c.after), "") << c.what;
        if (std::string(c.device) == "CON")
            expect_console_given_back(console_words(o.out), c.what);
        else
            EXPECT_EQ(o.out, c.out) << c.what;
    }
}

// Types `keys` on the guest's keyboard through the QEMU monitor listening on
// the Unix socket `path`; false if it cannot be reached.
bool type_on_guest(const std::string& path, const std::string& keys) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    std::string command = "sendkey " + keys + "\n", heard;
    bool sent = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    // The monitor's greeting ends in a prompt, and so does its answer.
    struct pollfd ready = {fd, POLLIN, 0};
    char chunk[4096];
    for (std::size_t prompts = 0; sent && prompts < 2 && poll(&ready, 1, 5000) > 0;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        heard.append(chunk, static_cast<std::size_t>(n));
        prompts = 0;
        for (std::size_t at = heard.find("(qemu)"); at != std::string::npos; at = heard.find("(qemu)", at + 1))
            ++prompts;
    }
    close(fd);
    return sent;
}

// Ctrl-C typed at the DOS prompt while the run prints the names to the
// screen, the console in raw mode: the run ends with 255, the phonebook
// whole and the console as the run found it.
TEST(Tool, FreeDosCtrlCAtThePrompt) {
    if (!tool_is_freedos())
        GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (DOSBox passes no Ctrl-C to int 23h)";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string old = old_phonebook(numbered_names(65535));
    Scratch s;
    s.put({{"P.FON", old}});
    std::string disks = s.root + "/disks", monitor = s.root + "/monitor";
    mkdir(disks.c_str(), 0755);
    setenv("BOOKLIFT_FREEDOS_KEEP", disks.c_str(), 1);
    setenv("BOOKLIFT_FREEDOS_MONITOR", monitor.c_str(), 1);
    setenv("BOOKLIFT_FREEDOS_OUTPUT", "CON", 1);
    int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t runner = s.start({"P.FON"}, out);
    close(out);
    for (const char* name : {"BOOKLIFT_FREEDOS_KEEP", "BOOKLIFT_FREEDOS_MONITOR", "BOOKLIFT_FREEDOS_OUTPUT"})
        unsetenv(name);
    // The run prints names once QUORVANE.TMP is on the disk.
    const std::string disk = " -i '" + output_of("'" + fat_disk() + "' at '" + disks + "/c.img'") + "' ";
    bool printing = false;
    for (int t = 0; t < 3000 && !printing && still_running(runner); ++t) {
        printing = !output_of("mdir -b" + disk + "::QUORVANE.TMP 2>/dev/null").empty();
        if (!printing) usleep(10000);
    }
    ASSERT_TRUE(printing) << "the run never got to its temporary file";
    usleep(500000);
    EXPECT_TRUE(type_on_guest(monitor, "ctrl-c")) << "QEMU's monitor cannot be reached";
    EXPECT_EQ(wait_for(runner), 255);
    expect_console_given_back(console_words(read_file(s.root + "/out")), "Ctrl-C");
    EXPECT_EQ(first_difference(read_file(s.tree + "/P.FON"), old), "");
}

} // namespace

// The end-to-end cases of the DOS build on the FreeDOS kernel under QEMU
// (tests/hosts/freedos-run), on FAT disk images: the recovery after a cut
// finish followed as README.TXT tells it, a full FAT disk, DOS devices as
// the output, Ctrl-C at the prompt, the finish's order of durability as the
// kernel is asked for it, and a device fault in the finish.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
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

// Gives QEMU's monitor listening on the Unix socket `path` the command
// `command` and waits for its answer; false if it cannot be reached.
bool tell_monitor(const std::string& path, const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    std::string line = command + "\n", heard;
    bool sent = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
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

// Types `keys` on the guest's keyboard through the QEMU monitor listening on
// the Unix socket `path`; false if it cannot be reached.
bool type_on_guest(const std::string& path, const std::string& keys) { return tell_monitor(path, "sendkey " + keys); }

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

// One int 21h call as freedos-run's recorder (BOOKLIFT_FREEDOS_CALLS) keeps
// it: its function (AH), AL, and the first 14 bytes of the name at DS:DX,
// for a call that takes one.
struct DosCall {
    unsigned function, al;
    std::string name;
};

// The calls that the program under test made, in the record `record`: those
// after the 4Bh that started it (RUN.COM starts it as A:\NAME) up to its
// own end (4Ch). Empty if the record holds no such start.
std::vector<DosCall> program_calls(const std::string& record) {
    std::string program = tool_command().back();
    program = program.substr(program.rfind('/') + 1);
    for (char& c : program) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string started = ("A:\\" + program).substr(0, 14);
    std::vector<DosCall> calls;
    bool in_program = false;
    for (std::size_t at = 2; at + 16 <= record.size(); at += 16) {
        DosCall call{static_cast<unsigned char>(record[at + 1]), static_cast<unsigned char>(record[at]),
                     record.substr(at + 2, 14)};
        call.name = call.name.substr(0, call.name.find('\0'));
        if (!in_program) {
            in_program = call.function == 0x4B && call.name == started;
            continue;
        }
        if (call.function == 0x4C) break;
        calls.push_back(call);
    }
    return calls;
}

// The finish's steps among `calls`, from its first rename on: the renames
// (56h) and deletions (41h) with the names they were given, and the disk
// resets (0Dh), as "56h P.FON, 0Dh, ...". Other calls (opens, reads, seeks,
// closes) between them are left out.
std::string finish_steps(const std::vector<DosCall>& calls) {
    std::string steps;
    bool finishing = false;
    for (const DosCall& call : calls) {
        finishing = finishing || call.function == 0x56;
        if (!finishing || (call.function != 0x56 && call.function != 0x41 && call.function != 0x0D)) continue;
        char function[8];
        std::snprintf(function, sizeof function, "%02Xh", call.function);
        steps += (steps.empty() ? "" : ", ") + std::string(function);
        if (call.function != 0x0D) steps += " " + call.name;
    }
    return steps;
}

// The durability order of the finish on DOS, as the FreeDOS kernel is asked
// for it (freedos-run's recorder of int 21h calls): each rename and the
// backup's deletion followed by a disk reset (0Dh) before the next step, so
// that a DOS with a write-behind cache has the step on the disk before the
// next one is made; no power cut shows it where the kernel writes through.
// Other calls between the steps (the checks of the files) do not matter.
TEST(Tool, FreeDosDurabilityOrder) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (its recorder of int 21h calls)";
    const std::string book = old_phonebook(three);
    struct Case {
        const char* what;
        Tree before;
        std::string arg, phonebook, beside; // the phonebook as the run names it; where its other files go
    };
    // clang-format off
    const Case cases[] = {
        {"a phonebook in the working directory", {{"P.FON", book}}, "P.FON", "P.FON", ""},
        {"a phonebook on another drive, a leftover temporary file beside it",
         {{"D/P.FON", book}, {"D/QUORVANE.TMP", "left"}}, "D:P.FON", "D/P.FON", "D:"},
    };
    // clang-format on
    int out_of_order = 0;
    for (const Case& c : cases) {
        Scratch s;
        mkdir((s.tree + "/D").c_str(), 0755);
        s.put(c.before);
        const std::string record = s.root + "/calls";
        setenv("BOOKLIFT_DOS_D", (s.tree + "/D").c_str(), 1);
        setenv("BOOKLIFT_FREEDOS_CALLS", record.c_str(), 1);
        Outcome o = s.run({c.arg});
        unsetenv("BOOKLIFT_DOS_D");
        unsetenv("BOOKLIFT_FREEDOS_CALLS");
        EXPECT_EQ(o.status, 0) << c.what;
        EXPECT_EQ(first_difference(read_file(s.tree + "/" + c.phonebook), upgraded(book)), "") << c.what;
        const std::string want =
            "56h " + c.arg + ", 0Dh, 56h " + c.beside + "QUORVANE.TMP, 0Dh, 41h " + c.beside + "QUORVANE.BAK, 0Dh";
        const std::string steps = finish_steps(program_calls(read_file(record)));
        if (steps != want) ++out_of_order;
        EXPECT_EQ(steps, want) << c.what;
        std::printf("  %s: %s\n", c.what, steps.c_str());
    }
    std::printf("durability orders %zu, out of order %d\n", std::size(cases), out_of_order);
}

// A device fault while the run waits in its finish: D: is a disk behind
// QEMU's blkdebug driver (BOOKLIFT_FREEDOS_FAULT_D), the run is held at a
// step of its finish (BOOKLIFT_FREEDOS_HOLD), the monitor makes the disk fail
// every write from then on, and the run is let go. The step fails through
// int 24h, which the run answers Fail; FreeDOS then reports the step's own
// error (5 for a rename or deletion it could not write), MS-DOS 83: the run
// must end with 150 + the fault number, never with either of those, and the
// disk hold the phonebook whole under its name, or the state README.TXT
// tells of (the name missing, QUORVANE.BAK the old one, QUORVANE.TMP the
// converted one).
TEST(Tool, FreeDosDeviceFaultInTheFinish) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU (DOSBox makes no device faults)";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const std::string old = old_phonebook(three), converted = upgraded(old);
    struct Case {
        const char* what;
        const char* hold; // the call held: its function, and which of its calls
    };
    const Case cases[] = {
        {"before the phonebook steps aside", "56"},
        {"before the converted file takes its name", "56,2"},
        {"before the backup goes", "41"},
    };
    int reported = 0, lost = 0;
    for (const Case& c : cases) {
        Scratch s;
        const std::string image = s.root + "/d.img", disks = s.root + "/disks", monitor = s.root + "/monitor";
        const std::string disk = " -i " + fat_image(s.root, image, 2048, {{"P.FON", old}}) + " ";
        mkdir(disks.c_str(), 0755);
        const std::vector<std::pair<const char*, std::string>> variables = {{"BOOKLIFT_DOS_D", image},
                                                                            {"BOOKLIFT_FREEDOS_FAULT_D", "yes"},
                                                                            {"BOOKLIFT_FREEDOS_HOLD", c.hold},
                                                                            {"BOOKLIFT_FREEDOS_KEEP", disks},
                                                                            {"BOOKLIFT_FREEDOS_MONITOR", monitor}};
        for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
        int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t runner = s.start({"D:P.FON"}, out);
        close(out);
        for (const auto& [name, value] : variables) unsetenv(name);
        bool held = false;
        for (int t = 0; t < 3000 && !held && still_running(runner); ++t) {
            held = !read_file(disks + "/held").empty();
            if (!held) usleep(10000);
        }
        EXPECT_TRUE(held) << c.what << ": the run never got to the call held";
        EXPECT_TRUE(tell_monitor(monitor, "qemu-io hd1 \"flush\"")) << "QEMU's monitor cannot be reached";
        EXPECT_TRUE(type_on_guest(monitor, "ret")) << "QEMU's monitor cannot be reached";
        int status = wait_for(runner);
        bool in_range = status >= 150 && status <= 162;
        reported += in_range;
        EXPECT_TRUE(in_range) << c.what << ": status " << status << "; " << read_file(s.root + "/out");
        auto file = [&](const char* name) {
            if (output_of("mdir -b" + disk + "::" + name + " 2>/dev/null").empty()) return "none";
            std::string bytes = output_of("mtype" + disk + "::" + name);
            return bytes == old ? "old" : bytes == converted ? "converted" : "partial";
        };
        const std::string book = file("P.FON"), temporary = file("QUORVANE.TMP"), backup = file("QUORVANE.BAK");
        bool whole =
            book == "old" || book == "converted" || (book == "none" && backup == "old" && temporary == "converted");
        lost += !whole;
        EXPECT_TRUE(whole) << c.what << ": P.FON " << book << ", QUORVANE.TMP " << temporary << ", QUORVANE.BAK "
                           << backup;
        std::printf("  held %-5s %s: status %d, P.FON %s, QUORVANE.TMP %s, QUORVANE.BAK %s\n", c.hold, c.what, status,
                    book.c_str(), temporary.c_str(), backup.c_str());
    }
    std::printf("device faults %zu, reported as 150-162 %d, phonebook lost %d\n", std::size(cases), reported, lost);
}

} // namespace

// Power cuts on FAT under the FreeDOS kernel: the DOS build run through
// tests/hosts/freedos-run (BOOKLIFT_TOOL names it, as for the FreeDOS
// end-to-end tests) and QEMU killed at chosen moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fixtures.h"
#include "scratch.h"

namespace {

// Power cuts on FAT: QEMU killed (a faithful power cut: the disk image holds
// just what the kernel had written) at moments spread over a 65,535-entry
// upgrade, and at moments of its finish, from when the temporary file's full
// size is on the disk. Afterwards the phonebook's name holds a whole old or
// converted phonebook, or, where the cut fell between the finish's renames,
// exactly what README.TXT tells the user to look for: the name missing,
// QUORVANE.BAK the old phonebook and QUORVANE.TMP the converted one.
// BOOKLIFT_POWER_CUTS sets how many of each kind (CI runs a few).
TEST(Robustness, FreeDosPowerCuts) {
    if (!tool_is_freedos()) GTEST_SKIP() << "for the DOS build on FreeDOS under QEMU";
    if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools";
    const char* wanted = std::getenv("BOOKLIFT_POWER_CUTS");
    const int each = wanted && *wanted ? std::atoi(wanted) : 4;
    const std::string old = old_phonebook(numbered_names(65535));
    const std::string converted = upgraded(old);
    const std::string full_size = std::to_string(converted.size());
    std::map<std::string, int> states;
    int cuts = 0, lost = 0;
    for (int kind = 0; kind < 2; ++kind) {
        for (int i = 0; i < each; ++i) {
            Scratch s;
            s.put({{"P.FON", old}});
            std::string disks = s.root + "/disks", pid_file = disks + "/pid";
            mkdir(disks.c_str(), 0755);
            setenv("BOOKLIFT_FREEDOS_KEEP", disks.c_str(), 1);
            setenv("BOOKLIFT_FREEDOS_PID_FILE", pid_file.c_str(), 1);
            int out = open((s.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t runner = s.start({"P.FON"}, out);
            close(out);
            unsetenv("BOOKLIFT_FREEDOS_KEEP");
            unsetenv("BOOKLIFT_FREEDOS_PID_FILE");
            pid_t qemu = 0;
            for (int t = 0; t < 3000 && qemu == 0; ++t) {
                std::string text = read_file(pid_file);
                if (!text.empty() && text.back() == '\n') qemu = static_cast<pid_t>(std::atol(text.c_str()));
                if (qemu == 0) usleep(10000);
            }
            ASSERT_GT(qemu, 0) << "QEMU never started";
            const std::string image = disks + "/c.img";
            const std::string disk = " -i " + ("'" + output_of("'" + fat_disk() + "' at '" + image + "'") + "'") + " ";
            std::string when;
            if (kind == 0) {
                // Spread over the whole run: booting, reading and writing, the finish.
                int ms = 500 + i * 12000 / (each > 1 ? each - 1 : 1);
                usleep(static_cast<useconds_t>(ms) * 1000);
                when = "at " + std::to_string(ms) + " ms";
            } else {
                // The finish: from the moment the temporary file's whole size is on the disk.
                bool whole = false;
                for (int t = 0; t < 6000 && !whole && waitpid(runner, nullptr, WNOHANG) == 0; ++t) {
                    whole =
                        output_of("mdir" + disk + "::QUORVANE.TMP 2>/dev/null").find(full_size) != std::string::npos ||
                        output_of("mdir" + disk + "::QUORVANE.TMP 2>/dev/null | tr -d ' '").find(full_size) !=
                            std::string::npos;
                    if (!whole) usleep(5000);
                }
                int ms = i * 60;
                usleep(static_cast<useconds_t>(ms) * 1000);
                when = "in the finish, " + std::to_string(ms) + " ms after the temporary file was whole";
            }
            kill(qemu, SIGKILL);
            wait_for(runner);
            ++cuts;
            auto file = [&](const char* name) {
                std::string listed = output_of("mdir -b" + disk + "::" + name + " 2>/dev/null");
                return listed.empty() ? std::string("<none>") : output_of("mtype" + disk + "::" + name);
            };
            std::string book = file("P.FON"), temporary = file("QUORVANE.TMP"), backup = file("QUORVANE.BAK");
            auto what = [&](const std::string& f) {
                return f == "<none>" ? "none" : f == old ? "old" : f == converted ? "converted" : "partial";
            };
            bool clean = std::system(("'" + fat_disk() + "' check '" + image + "' >/dev/null 2>&1").c_str()) == 0;
            std::string state = std::string("P.FON ") + what(book) + ", QUORVANE.TMP " + what(temporary) +
                                ", QUORVANE.BAK " + what(backup) + (clean ? "" : ", lost clusters or other repairs");
            ++states[state];
            bool whole_under_its_name = book == old || book == converted;
            bool as_told = book == "<none>" && backup == old && temporary == converted;
            if (!whole_under_its_name && !as_told) {
                ++lost;
                ADD_FAILURE() << "a cut " << when << " left " << state;
            }
        }
    }
    for (const auto& [state, count] : states) std::printf("  %3d x %s\n", count, state.c_str());
    std::printf("power cuts %d, phonebook lost %d\n", cuts, lost);
}

} // namespace

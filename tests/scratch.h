// Running the built tool on real files in a scratch directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

using Tree = std::map<std::string, std::string>; // relative path -> contents

struct Outcome {
    int status;
    std::string out;
};

std::string read_file(const std::string& path);

// What a shell command prints.
std::string output_of(const std::string& command);
void write_file(const std::string& path, const std::string& bytes);

// The exit status of `pid`, or 1000 + the signal that killed it.
int wait_for(pid_t pid);

// True while `pid`, a child, has not ended.
bool still_running(pid_t pid);

// The words that start the tool: the built one, or the command in the
// environment variable BOOKLIFT_TOOL (words split at blanks), such as
// "/usr/lib/wine/wine64 build/windows/booklift.exe" to test the Windows build.
std::vector<std::string> tool_command();

// The words that start the Linux build, whatever tool is under test.
std::vector<std::string> linux_build();

// True when the tool under test is a Windows executable (run under Wine).
bool tool_is_windows();

// True when the tool under test is a DOS program (run under DOSBox or on
// FreeDOS).
bool tool_is_dos();

// True when the tool under test is a DOS program run on the FreeDOS kernel
// under QEMU (tests/hosts/freedos-run), on FAT disk images.
bool tool_is_freedos();

// The command that makes and reads the FAT disk images of the DOS hosts
// (tests/hosts/fat-disk).
std::string fat_disk();

// A FAT disk image of `kib` KiB with the files of `files` on it, made by
// fat_disk() in the scratch directory `root`; returns what mtools' -i
// takes for it, quoted.
std::string fat_image(const std::string& root, const std::string& image, unsigned kib, const Tree& files);

// True when dosfstools and mtools are there to make and read FAT images.
bool have_fat_tools();

// The runner of the Linux power-cut tests: a real kernel under QEMU
// (tests/hosts/linux-guest).
std::string linux_guest();

// The words that run a command as an unprivileged user.
extern const std::vector<std::string> unprivileged;

// A scratch directory, removed with everything in it at the end of its life.
struct Scratch {
    std::string root;
    std::string tree; // the directory the tool works in

    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Puts the files of `files` under the tree, making directories as needed.
    void put(const Tree& files) const;

    // Every regular file under the tree, with its contents; anything else
    // that is not a directory shows as "<not a regular file>".
    Tree snapshot(const std::string& sub = "") const;

    // Starts the tool with `args` in `cwd` (relative to the tree), behind the
    // command words `prefix` if any (setpriv, strace), with standard output
    // on `out` (closed if `out` is negative); returns its pid. A run that
    // hangs is killed after a minute.
    pid_t start(const std::vector<std::string>& args, int out, const std::string& cwd = "",
                const std::vector<std::string>& prefix = {}) const;

    // Runs the tool as start() does, with standard output in a file outside
    // the tree.
    Outcome run(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::vector<std::string>& prefix = {}) const;

    // Runs the Linux build, whatever tool is under test, as run() does: to
    // compare another build's bytes with its own.
    Outcome run_linux_build(const std::vector<std::string>& args, const std::string& cwd = "") const;

    // Starts `command` (a build of the tool and the words before it) as
    // start() does.
    pid_t start_command(const std::vector<std::string>& command, const std::vector<std::string>& args, int out,
                        const std::vector<std::string>& prefix = {}) const;
};

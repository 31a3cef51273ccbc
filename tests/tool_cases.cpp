/*
 * Reads back links, attributes and status that tests compare, holds a run of the tool mid-way, and
 * drives tables of cases. A held run rests on a pipe: the constructor starts the tool on its write
 * end, and release(), called once, empties the pipe and collects the exit status. The table runner
 * gives each case a new scratch directory, sets it up, opens the output, runs the tool to its end,
 * and only then compares status, output and files.
 */
#include "tool_cases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

std::string link_of(const std::string& path) {
    // readlink adds no terminating NUL, so the string is built from the returned length.
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "<no link>" : std::string(target, static_cast<std::size_t>(n));
}

std::string attribute_of(const std::string& path, const char* name) {
    char value[256];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

struct stat status_of(const std::string& path) {
    // Zeroed, so that a failed lstat returns zeros beside the failed expectation.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

void give(const Scratch& s, const char* name, uid_t uid, gid_t gid, mode_t mode) {
    std::string path = s.tree + "/" + name;
    // The owner goes first because chown can clear set-id bits, which would undo part of the mode.
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

HeldRun::HeldRun(const Scratch& scratch, const std::string& phonebook, const std::string& directory) : s(scratch) {
    int ends[2];
    if (pipe(ends) != 0) return;
    reader = ends[0];
    pid = s.start({phonebook}, ends[1]);
    // With this end left open here, release() would never see the end of the output.
    close(ends[1]);
    struct stat st;
    // `directory` is joined as it stands, so it is empty or ends in a slash.
    std::string temporary = s.tree + "/" + directory + "QUORVANE.TMP";
    // Waits at most 6000 times 10 ms, about a minute.
    for (int i = 0; i < 6000 && (stat(temporary.c_str(), &st) != 0 || st.st_size == 0); ++i) usleep(10000);
}

Outcome HeldRun::release() {
    std::string printed;
    char chunk[65536];
    // The pipe is emptied before the wait, since a tool stalled on a full pipe could not end.
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<std::size_t>(n));
    close(reader);
    return {wait_for(pid), printed};
}

bool can_act_as_root() { return geteuid() == 0 && !tool_is_windows(); }

void run_surroundings(const std::vector<Surrounding>& cases) {
    bool strace = std::system("strace -V >/dev/null 2>&1") == 0;
    for (const Surrounding& c : cases) {
        if (c.posix_only && tool_is_windows()) continue;
        if (c.needs_root && !can_act_as_root()) continue;
        if (!c.prefix.empty() && c.prefix[0] == "strace" && !strace) continue;
        Scratch s;
        // Setup comes before the opens below, because those of P.FON don't create it.
        c.setup(s);
        std::string out_path = s.root + "/stdout";
        int out = -1;
        switch (c.output) {
        case Surrounding::apart: out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); break;
        case Surrounding::into_temporary:
            out = open((s.tree + "/QUORVANE.TMP").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            break;
        case Surrounding::into_phonebook: out = open((s.tree + "/P.FON").c_str(), O_RDWR); break;
        case Surrounding::appended_to_phonebook: out = open((s.tree + "/P.FON").c_str(), O_WRONLY | O_APPEND); break;
        }
        ASSERT_GE(out, 0) << c.what;
        int status = wait_for(s.start(c.args, out, "", c.prefix));
        // What the tool wrote, read back through the same open file (even
        // one whose name is gone).
        std::string printed;
        // Output sent into the phonebook is not read back: `printed` stays empty, and the bytes
        // are judged by the snapshot.
        if (c.output == Surrounding::apart || c.output == Surrounding::into_temporary) {
            char chunk[4096];
            for (off_t at = 0;;) {
                // pread takes its own offset, as the one shared with the tool stands where its
                // writing stopped.
                ssize_t n = pread(out, chunk, sizeof chunk, at);
                if (n <= 0) break;
                printed.append(chunk, static_cast<std::size_t>(n));
                at += n;
            }
        }
        close(out);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(printed, c.out) << c.what;
        EXPECT_EQ(s.snapshot(), c.after) << c.what;
        c.check(s);
    }
}

std::vector<std::string> without_acls(const std::vector<std::string>& then) {
    // "strace" has to stay the first word, as run_surroundings looks there to skip the case where
    // strace is missing. The injected error makes the four attribute calls fail, and the trace
    // itself is thrown away.
    std::vector<std::string> words = {"strace",
                                      "-f",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=flistxattr,fgetxattr,fsetxattr,fremovexattr",
                                      "-e",
                                      "inject=flistxattr,fgetxattr,fsetxattr,fremovexattr:error=EOPNOTSUPP"};
    words.insert(words.end(), then.begin(), then.end());
    return words;
}

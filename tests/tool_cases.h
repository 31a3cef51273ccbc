// What the end-to-end tests of several hosts share: their phonebooks and
// texts, runs held mid-way, and the tables of what people and other
// programs leave around a run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

inline const std::vector<std::string> three = {"Ann Archer", "Bob Brown", "Cy"};
inline const std::string usage =
    "Quorvane phonebook upgrade tool from 0.34,0.35,0.36,0.37 --=> 0.38\r\n\nSyntax: BOOKLIFT phonebook.fon\r\n";
inline const std::string refusal = refusal_line();

// The target of the symbolic link `path`, or "<no link>".
std::string link_of(const std::string& path);

// The value of the extended attribute `name` of `path`, or "<none>".
std::string attribute_of(const std::string& path, const char* name);

// lstat of `path`, which must succeed.
struct stat status_of(const std::string& path);

// Gives the file `name` of the tree to `uid` and `gid`, with `mode`.
void give(const Scratch& s, const char* name, uid_t uid, gid_t gid, mode_t mode);

// A run on `phonebook` held mid-way: nobody reads its output yet, so it
// stalls with its temporary file half written; the constructor returns once
// the file has its first bytes. release() lets it end.
struct HeldRun {
    const Scratch& s;
    pid_t pid = -1;
    int reader = -1;
    HeldRun(const Scratch& scratch, const std::string& phonebook, const std::string& directory = "");
    Outcome release();
};

// One case of what is found around a run: how the tree is set up, how the
// tool is started (its arguments, where its standard output goes, the words
// before it), and how the run must end, with the files after it and a
// check of its own.
struct Surrounding {
    // Where standard output goes: a file outside the tree, or one of the
    // tool's own files, opened as the shell would for `>`, `>>` or `1<>`.
    enum Output { apart, into_temporary, into_phonebook, appended_to_phonebook };
    const char* what;
    bool posix_only; // needs POSIX owners, modes or tools; not for the Windows build
    bool needs_root; // gives files away, or runs the tool as another user
    std::function<void(const Scratch&)> setup;
    std::vector<std::string> args;
    Output output;
    std::vector<std::string> prefix;
    int status;
    std::string out;
    Tree after;
    std::function<void(const Scratch&)> check;
};

// True where the cases that need root can run: as root, on the Linux build
// (Wine does not run a Windows program as another user).
bool can_act_as_root();

// Runs each case of `cases` that the build under test and the machine can
// run (a case that starts the tool under strace needs strace), each in a
// scratch directory of its own.
void run_surroundings(const std::vector<Surrounding>& cases);

// Does nothing: a case with no setup or check of its own.
inline void nothing(const Scratch&) {}

// A file system that takes no extended attributes, and so no ACL, says so:
// strace's words, before `then` (the words that start the tool as some user).
std::vector<std::string> without_acls(const std::vector<std::string>& then);

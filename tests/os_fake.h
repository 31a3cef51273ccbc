// An in-memory stand-in for the OS layer, linked into tests instead of the
// real one: a flat file system of named files, a captured standard output, a
// record of every call, and failures planned at any call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct FakeNode {
    std::string data;
    bool regular = true;
    std::uint32_t mode = 0644;
    std::uint64_t inode = 0;
    // Its named streams (Windows), by name: those os_copy_stream copies.
    std::vector<std::string> streams;
};

// A planned failure: the call numbered `at` (counting from 1 over all calls
// that the record lists) fails, and with `onward` every call after it too.
// With `short_transfer`, a failing read reports the end of the file, and a
// failing write stores half its bytes and reports the short write; otherwise,
// and for all other calls, the call returns `error`.
struct FakeFault {
    int at = 0;
    bool onward = false;
    int error = 5;
    bool short_transfer = false;
};

// Thrown at the call numbered `stop_before`, before it does anything: the
// process stopped there (a crash, the power gone).
struct FakeStop {};

struct FakeOs {
    std::map<std::string, std::shared_ptr<FakeNode>> files;
    std::string out;                // what reached standard output
    std::string out_file;           // the file standard output is redirected to, if any
    bool terminal = false;          // whether standard output claims to be a terminal
    std::vector<std::string> calls; // "open PHONE.FON", "read PHONE.FON 512", "replace QUORVANE.TMP PHONE.FON", ...
    std::vector<std::string> writebacks; // "QUORVANE.TMP 0 1048576": hints, which cannot fail
    // Whether os_replace finishes by renames with a backup, as on FAT and
    // DOS, or in one step; and whether the file system exchanges two names
    // in one step (as ext4 does) or os_exchange fails with 1 (as NFS).
    bool finish_by_renames = false;
    bool exchange = true;
    // Whether os_create_beside carries onto the new file what Windows keeps
    // of the phonebook beside its bytes (os_carry.h), as Windows does.
    bool carries = false;
    FakeFault fault;
    // Where not 0, the error that every call changing a name or a file's
    // bytes fails with from now on, as on a disk that has gone read-only;
    // the calls that only look or flush go on.
    int changes_fail = 0;
    int stop_before = 0;
    void (*interrupt)() = nullptr;
    // Whether interrupts wait (os_hold_interrupts), and whether one came
    // meanwhile.
    bool interrupts_held = false, interrupt_came = false;
    // Another program at work beside the run: called with each call's
    // record just before the call does anything.
    std::function<void(const std::string& call)> meddle;
};

// The one fake, reset to an empty file system by fake_reset().
FakeOs& fake();
void fake_reset();

// A user interrupt, as the OS layer passes it on: at once, or where
// interrupts wait, once they are let go.
void fake_interrupt();

// Puts a regular file with `bytes` under `path`.
void fake_put(const std::string& path, const std::string& bytes, std::uint32_t mode = 0644);

// Thrown by os_exit, so a test sees how the run ended.
struct RunEnded {
    int status;
};

// Runs the tool with `args` (the program's name excluded); returns its status.
int run_tool(const std::vector<std::string>& args);

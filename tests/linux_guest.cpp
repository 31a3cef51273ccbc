/*
 * Decides whether tests that need a QEMU Linux guest can run, prepares a phone book in its old and
 * converted forms, and turns the guest checker's text output into a verdict per disk. The
 * checksums from realistic_phonebook are what judge needs to tell an old file from a converted
 * one, and check_disks cuts the checker's output into the per-disk text that judge and
 * checker_said read. finish_calls stands apart and works on the lines of a system call trace.
 * Results travel by value, so the functions share no mutable state.
 */
#include "linux_guest.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "phonebooks.h"
#include "scratch.h"

std::string in_quotes(const std::string& word) { return "'" + word + "'"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

GuestSetup guest_setup(const std::vector<std::string>& all, bool needs_tool) {
    GuestSetup g;
    const char* kernel = std::getenv("BOOKLIFT_LINUX_KERNEL");
    const char* tool = std::getenv("BOOKLIFT_LINUX_TOOL");
    // The null tests come first because building a std::string from a null pointer is undefined.
    // The first check that fails gives the reason to skip.
    if (!kernel || !*kernel || access((std::string(kernel) + "/version").c_str(), R_OK) != 0)
        g.skip = "BOOKLIFT_LINUX_KERNEL names no kernel fetched by tests/hosts/linux-kernel";
    else if (needs_tool && (!tool || !*tool || access(tool, X_OK) != 0))
        g.skip = "BOOKLIFT_LINUX_TOOL names no statically linked tool to run in the guest";
    else if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        g.skip = "needs QEMU";
    if (!g.skip.empty()) return g;
    g.kernel = kernel, g.tool = tool ? tool : "", g.guest = linux_guest();
    g.filesystems = all;
    // A set, non-empty value replaces the whole list. Names are split at commas and not trimmed,
    // so "vfat,ntfs3" gives two names, while a blank after the comma would become part of the
    // second.
    if (const char* only = std::getenv("BOOKLIFT_LINUX_FS"); only && *only) {
        g.filesystems.clear();
        std::istringstream in(only);
        for (std::string fs; std::getline(in, fs, ',');) g.filesystems.push_back(fs);
    }
    // Each QEMU runs its guest on one core.
    cpu_set_t cores;
    g.jobs = sched_getaffinity(0, sizeof cores, &cores) == 0 ? static_cast<unsigned>(CPU_COUNT(&cores)) : 2;
    g.jobs = std::max(2u, g.jobs);
    // This override comes after the minimum of 2 and is not held to it, so "1" runs a single job.
    if (const char* j = std::getenv("BOOKLIFT_LINUX_JOBS"); j && *j) g.jobs = static_cast<unsigned>(std::atoi(j));
    return g;
}

Phonebook realistic_phonebook(const Scratch& s, unsigned entries) {
    const std::string old = phonebooks::phonebook(entries, true);
    s.put({{"P.FON", old}});
    EXPECT_EQ(s.run_linux_build({"P.FON"}).status, 0);
    Phonebook p;
    p.path = s.root + "/P.FON";
    // The build converts the copy in the tree, so the unconverted bytes are written again under
    // the root for callers that need the old book.
    write_file(p.path, old);
    // Reading from standard input makes sha256sum print "-" for the name, and the first word is
    // the sum. No output gives an empty string.
    auto sum = [](const std::string& path) {
        std::vector<std::string> w = words_of(output_of("sha256sum < " + in_quotes(path)));
        return w.empty() ? std::string() : w[0];
    };
    p.old_sum = sum(p.path), p.new_sum = sum(s.tree + "/P.FON");
    // With equal sums judge would call a converted file old. Two empty sums fail here as well.
    EXPECT_NE(p.old_sum, p.new_sum);
    return p;
}

std::vector<std::string> check_disks(const std::string& guest,
                                     const std::vector<std::pair<std::string, std::string>>& disks,
                                     const std::string& recover_tool, const std::string& saved) {
    std::string check = in_quotes(guest) + " check";
    if (!recover_tool.empty()) check += " --recover " + in_quotes(recover_tool);
    if (!saved.empty()) check += " --saved " + in_quotes(saved);
    for (const auto& [fs, image] : disks) check += " " + fs + " " + in_quotes(image);
    const std::string found = output_of(check + " 2>&1");
    std::vector<std::string> each(disks.size());
    for (const std::string& l : lines_of(found)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() < 2) continue;
        std::size_t n = static_cast<std::size_t>(std::atoi(w[1].c_str()));
        // Disk numbers start at 1. Comparing with the number printed back rejects words such as
        // "01" or "2x", which atoi accepts, so stray error output is not credited to a disk.
        if (n < 1 || n > disks.size() || w[1] != std::to_string(n)) continue;
        // Without its number, "file 2 P.FON 512 abc" is stored for the second disk as "file P.FON
        // 512 abc", the four words judge expects.
        w.erase(w.begin() + 1);
        std::string line;
        for (const std::string& word : w) line += (line.empty() ? "" : " ") + word;
        each[n - 1] += line + "\n";
    }
    return each;
}

bool finished_by_renames(const std::string& fs) {
    static const std::set<std::string> renames = {"vfat", "exfat", "ntfs3", "ntfs-3g"};
    return renames.count(fs) > 0;
}

Verdict judge(const std::string& fs, const std::string& found, bool after_status_0, const std::string& old_sum,
              const std::string& new_sum) {
    Verdict v;
    std::map<std::string, std::string> files; // name -> old, converted, partial
    std::vector<std::string> others;
    // These values stand if no disk line arrives, and mounted "1" then makes the file system count
    // as unsound.
    std::string repair = "-", verify = "-", mounted = "1";
    for (const std::string& l : lines_of(found)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() == 4 && w[0] == "file")
            files[w[1]] = w[3] == old_sum ? "old" : w[3] == new_sum ? "converted" : w[2] == "0" ? "empty" : "partial";
        else if (w.size() == 2 && w[0] == "other" && w[1] != "lost+found")
            others.push_back(w[1]);
        else if (w.size() == 7 && w[0] == "disk")
            repair = w[2], verify = w[4], mounted = w[6];
    }
    auto of = [&](const char* name) { return files.count(name) ? files[name] : std::string("none"); };
    const std::string book = of("P.FON"), temporary = of("QUORVANE.TMP"), backup = of("QUORVANE.BAK");
    v.state = "P.FON " + book + ", QUORVANE.TMP " + temporary + ", QUORVANE.BAK " + backup;
    for (const std::string& o : others) v.state += ", " + o;
    if (repair != "0" && repair != "-" && repair != "dirty") v.state += ", repaired (" + repair + ")";
    bool sound = mounted == "0" && (verify == "0" || verify == "-");
    if (!sound) v.state += ", file system unsound (verify " + verify + ", mount " + mounted + ")";
    // A whole copy counts only where it belongs: an old book under the temporary name, or a
    // converted one under the backup name, does not prevent a verdict of lost.
    bool whole_somewhere = book == "old" || book == "converted" || temporary == "converted" || backup == "old";
    bool renames = finished_by_renames(fs);
    bool as_promised = (book == "old" && backup == "none") ||
                       (book == "converted" && (backup == "none" || (renames && backup == "old")));
    // Between the two renames P.FON is absent, with the old book in the backup and the new one in
    // the temporary file. On vfat that passes after an interruption, but counts as damaged once
    // status 0 was reported.
    bool middle = renames && book == "none" && backup == "old" && temporary == "converted";
    if (!whole_somewhere)
        v.lost = true;
    else if (!sound || (book != "none" && book != "old" && book != "converted") || (!as_promised && !middle) ||
             (after_status_0 && middle))
        v.damaged = true;
    else if (after_status_0 && (book != "converted" || temporary != "none" || backup != "none" || !others.empty()))
        v.not_durable = true;
    return v;
}

// Each line starts with a line break and an indent, so the result can be appended directly to a
// failure message, and is empty if the checker said nothing.
std::string checker_said(const std::string& found) {
    std::string said;
    for (const std::string& line : lines_of(found))
        if (line.rfind("said ", 0) == 0) said += "\n  " + line.substr(5);
    return said;
}

std::vector<Hold> finish_calls(const std::string& said) {
    std::vector<Hold> holds;
    std::map<std::string, int> seen;
    int line = 0;
    bool finish = false;
    for (const std::string& l : lines_of(said)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() < 3 || w[0] != "trace") continue;
        ++line;
        std::string call = w[2].substr(0, w[2].find('('));
        int nth = ++seen[call];
        if (call == "fsync") finish = true;
        if (finish) holds.push_back({call, nth, line});
    }
    return holds;
}

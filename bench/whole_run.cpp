// Whole-run benchmark: booklift on phonebooks of 1,000, 8,000 and 65,535
// entries made as real ones are (bench/phonebooks.h), and of 65,535 entries
// of the counting data used before, beside three yardsticks, in interleaved
// rounds:
//   floor  the I/O floor (io_floor): booklift's own system calls with no
//          work in user space: the same reads of the phonebook, the same
//          writes of the converted size beside it with write-back every
//          1 MiB, the progress lines' bytes to the same output in the same
//          pieces, the flush, the exchange of the two names, its check and
//          the old file's deletion, and the directory's flush;
//   (b)    a durable replacement by standard tools: cp, sync, mv over an old
//          copy, sync of the directory;
//   (a)    cp + sync FILE, shown only: it frees no old file and flushes no
//          directory.
// Beside them, the floor that also reads the written file back whole and
// sums it before the replacement (io_floor read-back), and what that read
// would add to a run: (floor+read - floor) / booklift, a figure for the
// choice of how much of the temporary file to check; and the floor that
// renames over the phonebook instead (io_floor rename, as 1.3.0 did), and what
// the exchange costs a run: (floor - floor, rename) / booklift.
// booklift is timed with its output to /dev/null, so that it does the work of
// an upgrade, the formatting of every line included, as the yardsticks do,
// which print nothing; and, shown, with its output to a file on the same
// disk (the names of 65,535 entries are 8 % more bytes to write).
// Each round runs every contender once, in an order that rotates from round
// to round, and each starts with nothing waiting to be written. The figures
// are medians of the per-round ratios, with their spread (lowest to
// highest); then the tool's system calls (strace) and its peak memory (GNU
// time).
//
//   whole_run BOOKLIFT IO_FLOOR [DIRECTORY [ROUNDS]]
//
// DIRECTORY should lie on the disk the tool is meant for (not a RAM disk),
// since the point is the cost of a durable upgrade.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "phonebooks.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Run {
    double seconds;
    long max_rss_kib;
    int status;
};

// Runs `argv` with standard output to `out`; times it and reads its peak memory.
Run run(const std::vector<std::string>& words, const std::string& out) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout); // or the child would print it again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout)) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Counts from `strace -c`: all calls, and those of the read and write family.
void count_calls(const std::string& booklift, const std::string& book, const std::string& dir, long* all,
                 long* read_write) {
    std::string report = dir + "/strace.txt";
    Run r = run({"strace", "-f", "-c", "-o", report, booklift, book}, dir + "/out.txt");
    *all = *read_write = -1;
    if (r.status != 0) return;
    std::ifstream in(report);
    std::string line;
    *all = *read_write = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        // "% time, seconds, usecs/call, calls, [errors,] syscall"; the total line names no call.
        long calls = std::atol(w[3].c_str());
        const std::string& name = w.back();
        if (name == "total") {
            *all = calls;
        } else if (name == "read" || name == "write" || name == "pread64" || name == "pwrite64" || name == "readv" ||
                   name == "writev") {
            *read_write += calls;
        }
    }
}

// The tool's peak resident memory in KiB, by GNU time (Debian's `time`), or
// -1. Not from the timed runs: a child's peak counts the memory it had, a
// copy of this process's, before it started the tool.
long peak_memory(const std::string& booklift, const std::string& book, const std::string& dir) {
    std::string report = dir + "/time.txt";
    Run r = run({"/usr/bin/time", "-f", "%M", "-o", report, booklift, book}, "/dev/null");
    if (r.status != 0) return -1;
    std::ifstream in(report);
    long kib = -1;
    in >> kib;
    std::remove(report.c_str());
    return kib;
}

// Median and spread of a round's figures.
struct Summary {
    double median, low, high;
};

Summary summary(const std::vector<double>& v) {
    return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: whole_run BOOKLIFT IO_FLOOR [DIRECTORY [ROUNDS]]\n");
        return 2;
    }
    const std::string booklift = argv[1], floor = argv[2];
    const std::string dir = argc > 3 ? argv[3] : ".";
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
    const std::string source = dir + "/source.FON", converted = dir + "/converted.FON", book = dir + "/PHONE.FON",
                      copy = dir + "/COPY.FON", plain = dir + "/PLAIN.FON";

    // The contenders: how each is readied (untimed), then what is timed, and
    // where its output goes.
    struct Contender {
        const char* name;
        std::string ready;
        std::vector<std::string> timed;
        std::string out;
    };
    const std::string fresh_book = "cp '" + source + "' '" + book + "'";
    // clang-format off
    const Contender contenders[] = {
        {"booklift", fresh_book, {booklift, book}, "/dev/null"},
        {"floor", fresh_book, {floor, book, "CONVERTED_SIZE", "OUTPUT_SIZE"}, "/dev/null"},
        {"(b)", "cp '" + source + "' '" + copy + "' && rm -f '" + copy + ".new'",
         {"sh", "-c", "cp \"$0\" \"$1.new\" && sync \"$1.new\" && mv \"$1.new\" \"$1\" && sync \"$(dirname \"$1\")\"",
          source, copy},
         "/dev/null"},
        {"(a)", "rm -f '" + plain + "'", {"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", source, plain}, "/dev/null"},
        {"booklift>file", fresh_book + " && rm -f '" + dir + "/out.txt'", {booklift, book}, dir + "/out.txt"},
        {"floor+read", fresh_book, {floor, book, "CONVERTED_SIZE", "OUTPUT_SIZE", "read-back"}, "/dev/null"},
        {"floor, rename", fresh_book, {floor, book, "CONVERTED_SIZE", "OUTPUT_SIZE", "rename"}, "/dev/null"},
    };
    // clang-format on
    constexpr int n = 7;
    std::vector<std::string> floor_words = contenders[1].timed, read_words = contenders[5].timed,
                             rename_words = contenders[6].timed;

    std::printf("%8s %9s %9s %9s %9s %9s  %-17s %-17s %-17s %-17s %-17s %-18s %8s %10s %8s\n", "entries", "booklift",
                "floor", "(b)", "(a)", ">file", "tool/floor", "tool/(b)", "tool/(a)", ">file/floor", "read/tool",
                "exchange/tool", "syscalls", "read/write", "peak KiB");
    struct Data {
        unsigned entries;
        bool realistic;
    };
    for (Data data : {Data{1000, true}, Data{8000, true}, Data{65535, true}, Data{65535, false}}) {
        const unsigned entries = data.entries;
        write_file(source, phonebooks::phonebook(entries, data.realistic));
        // The floor's sizes: what the tool writes of the same phonebook.
        std::system(("cp '" + source + "' '" + converted + "'").c_str());
        if (run({booklift, converted}, dir + "/out.txt").status != 0) {
            std::fprintf(stderr, "booklift failed on the phonebook\n");
            return 1;
        }
        std::ifstream printed(dir + "/out.txt", std::ios::binary | std::ios::ate);
        floor_words[2] = read_words[2] = rename_words[2] = std::to_string(101 + 247 * std::size_t{entries});
        floor_words[3] = read_words[3] = rename_words[3] = std::to_string(static_cast<long long>(printed.tellg()));
        std::vector<double> seconds[n], to_floor, to_b, to_a, file_to_floor, read_to_tool, exchange_to_tool;
        for (int round = 0; round < rounds; ++round) {
            double took[n] = {};
            for (int k = 0; k < n; ++k) {
                int c = (round + k) % n;
                std::system((contenders[c].ready + " && sync").c_str());
                const std::vector<std::string>& words = c == 1   ? floor_words
                                                        : c == 5 ? read_words
                                                        : c == 6 ? rename_words
                                                                 : contenders[c].timed;
                Run r = run(words, contenders[c].out);
                if (r.status != 0) {
                    std::fprintf(stderr, "%s failed with %d\n", contenders[c].name, r.status);
                    return 1;
                }
                took[c] = r.seconds;
                seconds[c].push_back(r.seconds);
            }
            to_floor.push_back(took[0] / took[1]);
            to_b.push_back(took[0] / took[2]);
            to_a.push_back(took[0] / took[3]);
            file_to_floor.push_back(took[4] / took[1]);
            read_to_tool.push_back((took[5] - took[1]) / took[0]);
            exchange_to_tool.push_back((took[1] - took[6]) / took[0]);
        }
        std::system(("cp '" + source + "' '" + book + "'").c_str());
        long all = 0, read_write = 0;
        count_calls(booklift, book, dir, &all, &read_write);
        std::system(("cp '" + source + "' '" + book + "'").c_str());
        long rss = peak_memory(booklift, book, dir);
        char ratio[6][32];
        const std::vector<double>* ratios[6] = {&to_floor,      &to_b,         &to_a,
                                                &file_to_floor, &read_to_tool, &exchange_to_tool};
        for (int i = 0; i < 6; ++i) {
            Summary r = summary(*ratios[i]);
            std::snprintf(ratio[i], sizeof ratio[i], "%.3f (%.2f-%.2f)", r.median, r.low, r.high);
        }
        std::printf(
            "%7u%c %7.1fms %7.1fms %7.1fms %7.1fms %7.1fms  %-17s %-17s %-17s %-17s %-17s %-18s %8ld %10ld %8ld\n",
            entries, data.realistic ? ' ' : 'c', median(seconds[0]) * 1e3, median(seconds[1]) * 1e3,
            median(seconds[2]) * 1e3, median(seconds[3]) * 1e3, median(seconds[4]) * 1e3, ratio[0], ratio[1], ratio[2],
            ratio[3], ratio[4], ratio[5], all, read_write, rss);
        std::fflush(stdout);
    }
    std::printf(
        "(entries marked c: the counting data used before, whose texts are nearly all cut and never cleared)\n");
    for (const std::string& f :
         {source, converted, book, copy, copy + ".new", plain, dir + "/out.txt", dir + "/strace.txt"})
        std::remove(f.c_str());
    return 0;
}

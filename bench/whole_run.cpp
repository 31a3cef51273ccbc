// Whole-run benchmark: booklift on phonebooks of 1,000, 8,000 and 65,535
// entries against `cp` + `sync FILE` of the same file, and against a durable
// replacement by standard tools (cp, sync, mv over an old copy, sync the
// directory), interleaved, with medians of the per-round ratios; then the
// tool's system-call counts (strace) and its peak resident memory.
//
//   whole_run BOOKLIFT [DIRECTORY [PAIRS]]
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

namespace {

std::string old_phonebook(unsigned entries) {
    std::string file(55 + 234 * std::size_t{entries}, '\0');
    file[5] = 4;
    file.replace(6, 4, "0.37");
    file[42] = static_cast<char>(entries & 0xFF);
    file[43] = static_cast<char>(entries >> 8);
    for (unsigned k = 0; k < entries; ++k) {
        char* e = file.data() + 55 + 234 * std::size_t{k};
        for (unsigned i = 0; i < 234; ++i) e[i] = static_cast<char>(i * 31 + k);
        int n = std::snprintf(e + 1, 30, "Entry number %u", k);
        e[0] = static_cast<char>(n);
    }
    return file;
}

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
        } else if (name == "read" || name == "write" || name == "pread64" || name == "pwrite64" ||
                   name == "readv" || name == "writev") {
            *read_write += calls;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: whole_run BOOKLIFT [DIRECTORY [PAIRS]]\n");
        return 2;
    }
    std::string booklift = argv[1];
    std::string dir = argc > 2 ? argv[2] : ".";
    int pairs = argc > 3 ? std::atoi(argv[3]) : 9;

    std::printf("%8s %10s %10s %8s %12s %8s %9s %11s %9s\n", "entries", "booklift", "cp+sync", "ratio",
                "cp+sync+mv", "ratio", "syscalls", "read/write", "peak KiB");
    for (unsigned entries : {1000u, 8000u, 65535u}) {
        std::string source = dir + "/source.FON", book = dir + "/PHONE.FON", copy = dir + "/COPY.FON";
        write_file(source, old_phonebook(entries));
        std::vector<double> tool, copying, replacing, ratios, replace_ratios;
        long rss = 0;
        for (int i = 0; i < pairs; ++i) {
            // The tool's input is a fresh copy of the same bytes each time.
            // Each timed command starts with nothing waiting to be written,
            // so neither pays for the other's or the set-up's writes.
            std::system(("cp '" + source + "' '" + book + "' && rm -f '" + copy + "' && sync").c_str());
            Run a = run({booklift, book}, dir + "/out.txt");
            std::system("sync");
            Run b = run({"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", source, copy}, "/dev/null");
            // A durable replacement by standard tools: what renaming over
            // (and so freeing) an old file of this size costs on this disk.
            std::system("sync");
            Run c = run({"sh", "-c", "cp \"$0\" \"$1.new\" && sync \"$1.new\" && mv \"$1.new\" \"$1\" && sync .",
                         source, copy},
                        "/dev/null");
            if (a.status != 0 || b.status != 0 || c.status != 0) {
                std::fprintf(stderr, "a run failed: booklift %d, cp %d, replace %d\n", a.status, b.status, c.status);
                return 1;
            }
            tool.push_back(a.seconds);
            copying.push_back(b.seconds);
            replacing.push_back(c.seconds);
            ratios.push_back(a.seconds / b.seconds);
            replace_ratios.push_back(a.seconds / c.seconds);
            rss = std::max(rss, a.max_rss_kib);
        }
        std::system(("cp '" + source + "' '" + book + "'").c_str());
        long all = 0, read_write = 0;
        count_calls(booklift, book, dir, &all, &read_write);
        std::printf("%8u %8.1fms %8.1fms %8.2f %10.1fms %8.2f %9ld %11ld %9ld\n", entries, median(tool) * 1e3,
                    median(copying) * 1e3, median(ratios), median(replacing) * 1e3, median(replace_ratios), all,
                    read_write, rss);
        std::fflush(stdout);
    }
    for (const char* f : {"/source.FON", "/PHONE.FON", "/COPY.FON", "/COPY.FON.new", "/out.txt", "/strace.txt"})
        std::remove((dir + f).c_str());
    return 0;
}

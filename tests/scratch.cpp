#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
        pclose(f);
    }
    return out;
}

int wait_for(pid_t pid) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
}

bool still_running(pid_t pid) {
    int wstatus;
    return waitpid(pid, &wstatus, WNOHANG) == 0;
}

std::vector<std::string> tool_command() {
    std::vector<std::string> words;
    const char* tool = std::getenv("BOOKLIFT_TOOL");
    std::istringstream in(tool && *tool ? tool : BOOKLIFT_EXE);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::vector<std::string> linux_build() { return {BOOKLIFT_EXE}; }

bool tool_is_windows() {
    std::string last = tool_command().back();
    return last.size() > 4 && last.compare(last.size() - 4, 4, ".exe") == 0;
}

bool tool_is_dos() {
    std::string last = tool_command().back();
    if (last.size() < 4) return false;
    std::string suffix = last.substr(last.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return suffix == ".COM";
}

bool tool_is_freedos() {
    for (const std::string& word : tool_command())
        if (word.size() >= 11 && word.compare(word.size() - 11, 11, "freedos-run") == 0) return true;
    return false;
}

std::string fat_disk() { return std::string(BOOKLIFT_SOURCE_DIR) + "/tests/hosts/fat-disk"; }

std::string fat_image(const std::string& root, const std::string& image, unsigned kib, const Tree& files) {
    std::string dir = root + "/on-disk";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    for (const auto& [name, bytes] : files) write_file(dir + "/" + name, bytes);
    if (std::system(("'" + fat_disk() + "' make '" + image + "' " + std::to_string(kib) + " '" + dir + "'").c_str()) !=
        0)
        return "'<no image: fat-disk failed>'";
    return "'" + output_of("'" + fat_disk() + "' at '" + image + "'") + "'";
}

bool have_fat_tools() { return std::system("command -v mkfs.fat mcopy mattrib mtype fsck.fat >/dev/null 2>&1") == 0; }

std::string linux_guest() { return std::string(BOOKLIFT_SOURCE_DIR) + "/tests/hosts/linux-guest"; }

const std::vector<std::string> unprivileged = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

Scratch::Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/booklift-XXXXXX";
    root = mkdtemp(pattern.data());
    tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    chmod(root.c_str(), 0755); // so an unprivileged run can reach it
}

Scratch::~Scratch() { std::system(("rm -rf '" + root + "'").c_str()); }

void Scratch::put(const Tree& files) const {
    for (const auto& [name, bytes] : files) {
        std::string path = tree + "/" + name;
        auto slash = path.rfind('/');
        std::system(("mkdir -p '" + path.substr(0, slash) + "'").c_str());
        write_file(path, bytes);
    }
}

Tree Scratch::snapshot(const std::string& sub) const {
    Tree files;
    DIR* d = opendir((tree + "/" + sub).c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = sub.empty() ? name : sub + "/" + name;
        struct stat st;
        lstat((tree + "/" + rel).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            Tree inner = snapshot(rel);
            files.insert(inner.begin(), inner.end());
        } else {
            files[rel] = S_ISREG(st.st_mode) ? read_file(tree + "/" + rel) : "<not a regular file>";
        }
    }
    closedir(d);
    return files;
}

// Starts `command` and `args` as Scratch::start describes.
static pid_t start_in(const std::string& tree, const std::vector<std::string>& command,
                      const std::vector<std::string>& args, int out, const std::string& cwd,
                      const std::vector<std::string>& prefix) {
    std::vector<std::string> words = prefix;
    for (const std::string& w : command) words.push_back(w);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (out < 0)
            close(1);
        else if (dup2(out, 1) < 0)
            _exit(200);
        if (chdir((tree + "/" + cwd).c_str()) != 0) _exit(200);
        // The tool starts as from a terminal, whatever started the tests: a
        // signal ignored or blocked here (under nohup, SIGHUP is) would stay
        // so across exec, and a test that sends it would see another run.
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGPIPE}) std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        alarm(60);
        execvp(argv[0], argv.data());
        _exit(201);
    }
    return pid;
}

pid_t Scratch::start(const std::vector<std::string>& args, int out, const std::string& cwd,
                     const std::vector<std::string>& prefix) const {
    return start_in(tree, tool_command(), args, out, cwd, prefix);
}

// Runs `command` with standard output in a file outside the tree.
static Outcome run_in(const Scratch& s, const std::vector<std::string>& command, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& prefix) {
    std::string out_path = s.root + "/stdout";
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int status = wait_for(start_in(s.tree, command, args, out, cwd, prefix));
    close(out);
    return {status, read_file(out_path)};
}

pid_t Scratch::start_command(const std::vector<std::string>& command, const std::vector<std::string>& args, int out,
                             const std::vector<std::string>& prefix) const {
    return start_in(tree, command, args, out, "", prefix);
}

Outcome Scratch::run_linux_build(const std::vector<std::string>& args, const std::string& cwd) const {
    return run_in(*this, linux_build(), args, cwd, {});
}

Outcome Scratch::run(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& prefix) const {
    return run_in(*this, tool_command(), args, cwd, prefix);
}

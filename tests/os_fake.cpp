#include "os_fake.h"

#include <cstring>

#include "os.h"
#include "os_carry.h"
#include "os_paths.h"
#include "os_renames.h"
#include "upgrade_run.h"

#ifdef _WIN32
const os_char os_path_separators[] = L"\\/:";
#else
const os_char os_path_separators[] = "/";
#endif

namespace {

// The fake names files by narrow strings; paths in tests are plain ASCII.
std::string narrow(const os_char* path) {
    std::string s;
    for (; *path != 0; ++path) s += static_cast<char>(*path);
    return s;
}

FakeOs the_fake;
std::uint64_t next_inode = 1;

struct Open {
    std::shared_ptr<FakeNode> node;
    std::string name;
    std::size_t position = 0;
};
std::map<std::intptr_t, Open> handles;
std::intptr_t next_handle = 3;

// Records a call; returns true when the plan says it fails.
bool call(const std::string& what) {
    int number = static_cast<int>(the_fake.calls.size()) + 1;
    if (number == the_fake.stop_before) throw FakeStop{};
    if (the_fake.meddle) the_fake.meddle(what);
    the_fake.calls.push_back(what);
    const FakeFault& f = the_fake.fault;
    return f.at != 0 && (number == f.at || (f.onward && number > f.at));
}

std::shared_ptr<FakeNode> find(const std::string& path) {
    auto it = the_fake.files.find(path);
    return it == the_fake.files.end() ? nullptr : it->second;
}

void describe(const std::shared_ptr<FakeNode>& node, const std::string& name, os_file* out) {
    std::intptr_t h = next_handle++;
    handles[h] = Open{node, name, 0};
    *out = os_file{h, 1, node->inode, node->mode, 0, 0};
}

} // namespace

FakeOs& fake() { return the_fake; }

void fake_reset() {
    the_fake = FakeOs{};
    handles.clear();
}

void fake_interrupt() {
    if (the_fake.interrupts_held)
        the_fake.interrupt_came = true;
    else
        the_fake.interrupt();
}

void fake_put(const std::string& path, const std::string& bytes, std::uint32_t mode) {
    auto node = std::make_shared<FakeNode>();
    node->data = bytes;
    node->mode = mode;
    node->inode = next_inode++;
    the_fake.files[path] = node;
}

int run_tool(const std::vector<std::string>& args) {
    std::vector<std::basic_string<os_char>> words{OS_TEXT("booklift")};
    for (const std::string& a : args) words.emplace_back(a.begin(), a.end());
    std::vector<os_char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
        upgrade_run(static_cast<int>(words.size()), argv.data());
    } catch (const RunEnded& e) {
        return e.status;
    }
}

int os_resolve(const os_char* wide_path, os_char (&out)[os_path_max]) {
    std::string path = narrow(wide_path);
    if (call("resolve " + path)) return the_fake.fault.error;
    return copy_path(out, 0, wide_path) ? 0 : 3;
}

bool os_stdout_is(const os_char* wide_path) {
    auto out = find(the_fake.out_file);
    return out && out == find(narrow(wide_path));
}

bool os_stdout_is_open(const os_file* file) {
    auto out = find(the_fake.out_file);
    return out && out == handles.at(file->handle).node;
}

int os_hold_directory(const os_char* directory) {
    if (call("hold " + narrow(directory))) return the_fake.fault.error;
    return 0;
}

int os_open_existing(const os_char* wide_path, os_file* out) {
    std::string path = narrow(wide_path);
    if (call("open " + path)) return the_fake.fault.error;
    auto node = find(path);
    if (!node) return 2;
    if (!node->regular) return 5;
    describe(node, path, out);
    return 0;
}

// The phonebook's named streams, as os_list_attributes found them.
std::vector<std::string> listed_streams;

int os_list_attributes(os_file* file) {
    listed_streams.clear();
    if (call("attributes " + handles.at(file->handle).name)) return the_fake.fault.error;
    if (the_fake.carries) listed_streams = handles.at(file->handle).node->streams;
    return 0;
}

int os_create_beside(const os_char* wide_path, const os_char* backup, const os_file* keep, os_file* out) {
    std::string path = narrow(wide_path);
    if (call("create " + path)) return the_fake.fault.error;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    if (find(narrow(backup))) return 5; // a cut finish's backup
    auto node = find(path);
    if (node && (!node->regular || node->inode == keep->inode)) return 5;
    // A leftover's name is taken for a new file; the old one is not touched.
    node = std::make_shared<FakeNode>();
    node->inode = next_inode++;
    node->mode = keep->mode;
    the_fake.files[path] = node;
    describe(node, path, out);
    if (!the_fake.carries) return 0;
    // As Windows does: on failure the file made is removed.
    if (int e = os_carry_over(keep, wide_path, out); e != 0) {
        handles.erase(out->handle);
        the_fake.files.erase(path);
        return e;
    }
    return 0;
}

// What Windows carries onto the new file (os_carry.h): each call recorded
// with the new file's name, and failing as planned.
std::size_t os_stream_count() { return listed_streams.size(); }

int os_check_encryption(const os_file*, os_file* made) {
    return call("encryption " + handles.at(made->handle).name) ? the_fake.fault.error : 0;
}

int os_copy_inheritance(const os_file*, os_file* made) {
    return call("inheritance " + handles.at(made->handle).name) ? the_fake.fault.error : 0;
}

int os_copy_compression(const os_file*, os_file* made) {
    return call("compression " + handles.at(made->handle).name) ? the_fake.fault.error : 0;
}

int os_copy_stream(std::size_t index, const os_file*, const os_char* path, os_file* made) {
    const std::string& stream = listed_streams.at(index);
    if (call("stream " + narrow(path) + ":" + stream)) return the_fake.fault.error;
    handles.at(made->handle).node->streams.push_back(stream);
    return 0;
}

int os_copy_creation_time(const os_file*, os_file* made) {
    return call("creation-time " + handles.at(made->handle).name) ? the_fake.fault.error : 0;
}

int os_copy_marks(const os_file*, os_file* made) {
    return call("marks " + handles.at(made->handle).name) ? the_fake.fault.error : 0;
}

int os_read(os_file* file, void* buffer, std::size_t size, std::size_t* got) {
    Open& f = handles.at(file->handle);
    bool fails = call("read " + f.name + " " + std::to_string(size));
    if (fails && !the_fake.fault.short_transfer) {
        *got = 0;
        return the_fake.fault.error;
    }
    std::size_t n = f.position < f.node->data.size() ? f.node->data.size() - f.position : 0;
    if (n > size) n = size;
    if (fails) n = 0; // the file seems to end here
    std::memcpy(buffer, f.node->data.data() + f.position, n);
    f.position += n;
    *got = n;
    return 0;
}

int os_write(os_file* file, const void* buffer, std::size_t size, std::size_t* stored) {
    Open& f = handles.at(file->handle);
    bool fails = call("write " + f.name + " " + std::to_string(size));
    *stored = 0;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    if (fails && !the_fake.fault.short_transfer) return the_fake.fault.error;
    std::size_t n = fails ? size / 2 : size;
    // A file cut short beneath the handle reads as zeros up to its position.
    if (f.node->data.size() < f.position) f.node->data.resize(f.position);
    f.node->data.replace(f.position, n, static_cast<const char*>(buffer), n);
    f.position += n;
    *stored = n;
    return fails ? os_short_write : 0;
}

void os_start_writeback(os_file* file, std::uint64_t offset, std::size_t size) {
    the_fake.writebacks.push_back(handles.at(file->handle).name + " " + std::to_string(offset) + " " +
                                  std::to_string(size));
}

int os_flush(os_file* file) {
    if (call("flush " + handles.at(file->handle).name)) return the_fake.fault.error;
    return 0;
}

int os_length(os_file* file, std::uint64_t* length) {
    Open& f = handles.at(file->handle);
    if (call("length " + f.name)) return the_fake.fault.error;
    *length = f.node->data.size();
    return 0;
}

int os_read_at(os_file* file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    Open& f = handles.at(file->handle);
    *got = 0;
    bool fails = call("read-at " + f.name + " " + std::to_string(size));
    if (fails && !the_fake.fault.short_transfer) return the_fake.fault.error;
    if (fails) return 0; // the file seems to end here
    const std::string& data = f.node->data;
    std::size_t n = offset < data.size() ? data.size() - static_cast<std::size_t>(offset) : 0;
    if (n > size) n = size;
    std::memcpy(buffer, data.data() + offset, n);
    *got = n;
    return 0;
}

int os_names_file(const os_char* wide_path, os_file* file) {
    std::string path = narrow(wide_path);
    if (call("named " + path)) return the_fake.fault.error;
    auto node = find(path);
    if (!node) return 2;
    // The file may be closed: its inode number, never given again, tells it.
    return node->inode == file->inode ? 0 : os_not_this_file;
}

int os_close(os_file* file) {
    std::string name = handles.at(file->handle).name;
    handles.erase(file->handle);
    if (call("close " + name)) return the_fake.fault.error;
    return 0;
}

int os_replace(const os_char* wide_from, os_file* file, const os_char* wide_to, const os_char* backup,
               bool* left_beside) {
    *left_beside = false;
    std::string from = narrow(wide_from), to = narrow(wide_to);
    if (call("replace " + from + " " + to)) return the_fake.fault.error;
    if (the_fake.finish_by_renames) return os_replace_by_renames(wide_from, file, wide_to, backup, left_beside);
    return os_replace_in_one_step(wide_from, file, wide_to, left_beside);
}

int os_rename_over(const os_char* wide_from, const os_char* wide_to) {
    std::string from = narrow(wide_from), to = narrow(wide_to);
    if (call("rename-over " + from + " " + to)) return the_fake.fault.error;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    auto node = find(from);
    if (!node) return 2;
    the_fake.files[to] = node;
    the_fake.files.erase(from);
    return 0;
}

int os_exchange(const os_char* wide_from, const os_char* wide_to) {
    std::string from = narrow(wide_from), to = narrow(wide_to);
    if (call("exchange " + from + " " + to)) return the_fake.fault.error;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    if (!the_fake.exchange) return os_invalid_function;
    auto a = find(from), b = find(to);
    if (!a || !b) return 2;
    the_fake.files[from] = b;
    the_fake.files[to] = a;
    return 0;
}

int os_rename(const os_char* wide_from, const os_char* wide_to) {
    std::string from = narrow(wide_from), to = narrow(wide_to);
    if (call("rename " + from + " " + to)) return the_fake.fault.error;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    auto node = find(from);
    if (!node) return 2;
    if (find(to)) return 5; // no renaming over a file
    the_fake.files[to] = node;
    the_fake.files.erase(from);
    return 0;
}

int os_delete(const os_char* wide_path) {
    std::string path = narrow(wide_path);
    if (call("delete " + path)) return the_fake.fault.error;
    if (the_fake.changes_fail != 0) return the_fake.changes_fail;
    if (!find(path)) return 2;
    the_fake.files.erase(path);
    return 0;
}

int os_flush_entry(const os_char* path) {
    if (call("flush-entry " + narrow(path))) return the_fake.fault.error;
    return 0;
}

int os_flush_replacement(const os_char* to) {
    if (call("flush-replacement " + narrow(to))) return the_fake.fault.error;
    return 0;
}

int os_write_stdout(const void* buffer, std::size_t size) {
    bool fails = call("stdout");
    if (fails && !the_fake.fault.short_transfer) return the_fake.fault.error;
    std::size_t n = fails ? size / 2 : size;
    the_fake.out.append(static_cast<const char*>(buffer), n);
    return fails ? os_short_write : 0;
}

bool os_stdout_is_terminal() { return the_fake.terminal; }

int os_start_process(void (*on_interrupt)()) {
    if (call("start")) return the_fake.fault.error;
    the_fake.interrupt = on_interrupt;
    return 0;
}

void os_hold_interrupts() { the_fake.interrupts_held = true; }

void os_release_interrupts() {
    bool came = the_fake.interrupt_came;
    the_fake.interrupts_held = the_fake.interrupt_came = false;
    if (came) the_fake.interrupt();
}

void os_exit(int status) { throw RunEnded{status}; }

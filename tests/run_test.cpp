// The run against the fake OS layer: the order of its operations, and every
// operation of a whole run failing in turn.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "os_fake.h"
#include "upgrade_run.h"

namespace {

const std::vector<std::string> names = {"Ann", "Bob", "Cy"};

using Tree = std::map<std::string, std::string>; // path -> contents

TEST(Run, UpgradesInPlaceAndFinishesInADurableOrder) {
    struct Case {
        std::string phonebook, temporary, backup, directory;
        bool finish_by_renames;
    };
    // clang-format off
    const Case cases[] = {
        {"PHONE.FON", "QUORVANE.TMP", "QUORVANE.BAK", ".", false},
        {"data/PHONE.FON", "data/QUORVANE.TMP", "data/QUORVANE.BAK", "data/", false},
        {"/PHONE.FON", "/QUORVANE.TMP", "/QUORVANE.BAK", "/", false},
        {"PHONE.FON", "QUORVANE.TMP", "QUORVANE.BAK", ".", true},
        {"data/PHONE.FON", "data/QUORVANE.TMP", "data/QUORVANE.BAK", "data/", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        fake_reset();
        fake().finish_by_renames = c.finish_by_renames;
        std::string old = old_phonebook(names);
        fake_put(c.phonebook, old, 0640);
        std::string where = c.phonebook + (c.finish_by_renames ? ", finished by renames" : "");
        ASSERT_EQ(run_tool({c.phonebook}), 0) << where;
        EXPECT_EQ(fake().out, progress_lines(names));
        ASSERT_EQ(fake().files.size(), 1u)
            << where << ": the temporary file and the backup are gone, nothing else is made";
        EXPECT_EQ(fake().files.at(c.phonebook)->data, upgraded(old));
        EXPECT_EQ(fake().files.at(c.phonebook)->mode, 0640u);

        // The temporary file is checked while it is open: what it holds,
        // then that its name still leads to it; and again at every step of
        // the replacement. By renames, each rename is flushed before the next
        // step; the file under the phonebook's name, and its directory, last
        // of all.
        std::vector<std::string> finish = {
            "stdout",
            "flush " + c.temporary,
            "length " + c.temporary,
            "read-at " + c.temporary + " 101",
            "close " + c.phonebook,
            "named " + c.temporary,
            "close " + c.temporary,
            "replace " + c.temporary + " " + c.phonebook,
        };
        if (c.finish_by_renames)
            finish.insert(finish.end(),
                          {"named " + c.temporary, "rename " + c.phonebook + " " + c.backup, "flush-entry " + c.backup,
                           "named " + c.temporary, "rename " + c.temporary + " " + c.phonebook,
                           "flush-entry " + c.phonebook, "named " + c.phonebook, "delete " + c.backup});
        else
            finish.insert(finish.end(), {"exchange " + c.temporary + " " + c.phonebook, "named " + c.phonebook,
                                         "delete " + c.temporary});
        finish.push_back("flush-replacement " + c.phonebook);
        // The directory is held before the phonebook is opened.
        const std::vector<std::string> start = {
            "start",
            "resolve " + c.phonebook,
            "hold " + c.directory,
            "open " + c.phonebook,
            "read " + c.phonebook + " " + std::to_string(os_file_buffer_size),
            "attributes " + c.phonebook,
            "create " + c.temporary,
        };
        const auto& calls = fake().calls;
        ASSERT_GE(calls.size(), start.size() + finish.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(start.size())), start)
            << where;
        EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(finish.size()), calls.end()), finish)
            << where;
    }
}

// A backup beside the phonebook is what a finish by renames that was cut
// short leaves, with the old phonebook in it: a later run touches neither it
// nor the temporary file beside it, and never renames anything over it.
TEST(Run, ABackupIsNeverTouched) {
    struct Case {
        const char* what;
        Tree before;         // the files before the run
        std::string appears; // a backup put beside the phonebook before this call, if any
        int status;
        std::string report;
    };
    const std::string old = old_phonebook(names), converted = upgraded(old);
    // clang-format off
    const Case cases[] = {
        {"a backup beside the phonebook", {{"PHONE.FON", old}, {"QUORVANE.BAK", "old"}, {"QUORVANE.TMP", "new"}}, "", 1,
         fatal_report("Could not create temporary file")},
        {"a backup beside the phonebook whose name is missing", {{"OTHER.FON", old}, {"QUORVANE.BAK", "old"},
         {"QUORVANE.TMP", "new"}}, "", 1, fatal_report("Could not create temporary file")},
        {"a backup in another directory", {{"data/PHONE.FON", old}, {"QUORVANE.BAK", "old"}}, "", 0,
         progress_lines(names)},
        {"a backup that another run's finish made meanwhile", {{"PHONE.FON", old}}, "replace QUORVANE.TMP PHONE.FON", 5,
         progress_lines(names) + "Runtime error 005 at 0008:0004.\r\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        fake_reset();
        fake().finish_by_renames = true;
        std::string phonebook;
        for (const auto& [path, bytes] : c.before) {
            fake_put(path, bytes);
            if (path.find(".FON") != std::string::npos) phonebook = path;
        }
        fake().meddle = [&](const std::string& call) {
            if (call == c.appears) fake_put("QUORVANE.BAK", "another run's");
        };
        EXPECT_EQ(run_tool({phonebook}), c.status) << c.what;
        EXPECT_EQ(fake().out, c.report) << c.what;
        Tree after;
        for (const auto& [path, node] : fake().files) after[path] = node->data;
        Tree want = c.before;
        if (c.status == 0) want[phonebook] = converted;
        if (!c.appears.empty()) want["QUORVANE.BAK"] = "another run's", want["QUORVANE.TMP"] = converted;
        EXPECT_EQ(after, want) << c.what;
    }
}

TEST(Run, ThePhonebookIsNeverItsOwnTemporaryFile) {
    fake_reset();
    std::string old = old_phonebook(names);
    fake_put("QUORVANE.TMP", old);
    EXPECT_EQ(run_tool({"QUORVANE.TMP"}), 1);
    EXPECT_EQ(fake().out, fatal_report("Could not create temporary file"));
    EXPECT_EQ(fake().files.at("QUORVANE.TMP")->data, old);
}

TEST(Run, APathTooLongForTheTemporaryFileIsRefused) {
    fake_reset();
    std::string path = std::string(os_path_max - 8, 'd') + "/P.FON";
    fake_put(path, old_phonebook(names));
    EXPECT_EQ(run_tool({path}), 1);
    EXPECT_EQ(fake().out, fatal_report("Could not create temporary file"));
}

TEST(Run, OutputIntoThePhonebookItselfIsRefusedWithoutAWord) {
    fake_reset();
    std::string old = old_phonebook(names);
    fake_put("PHONE.FON", old);
    fake().out_file = "PHONE.FON";
    EXPECT_EQ(run_tool({"PHONE.FON"}), 1);
    EXPECT_EQ(fake().out, "");
    EXPECT_EQ(fake().files.at("PHONE.FON")->data, old);
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"start", "resolve PHONE.FON"})) << "nothing held or opened";
}

TEST(Run, OutputIntoTheTemporaryFileOrWhatBecameThePhonebookIsRefusedWithoutAWord) {
    // Output into the directory's temporary file, a leftover or another
    // run's at work, before anything is held; and output into a file that
    // became the phonebook while the run waited for the directory.
    struct Case {
        const char* what;
        std::string out_file, becomes_output_at;
        std::vector<std::string> calls;
    };
    // clang-format off
    const Case cases[] = {
        {"the temporary file", "QUORVANE.TMP", "", {"start", "resolve PHONE.FON"}},
        {"the phonebook after the wait", "OUT.TXT", "hold .", {"start", "resolve PHONE.FON", "hold .", "open PHONE.FON"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        fake_reset();
        std::string old = old_phonebook(names);
        fake_put("PHONE.FON", old);
        fake_put("QUORVANE.TMP", "another run's");
        fake_put("OUT.TXT", "");
        fake().out_file = c.out_file;
        fake().meddle = [&](const std::string& call) {
            if (call == c.becomes_output_at) fake().files["PHONE.FON"] = fake().files.at("OUT.TXT");
        };
        EXPECT_EQ(run_tool({"PHONE.FON"}), 1) << c.what;
        EXPECT_EQ(fake().out, "") << c.what;
        EXPECT_EQ(fake().calls, c.calls) << c.what << ": nothing created or written";
        EXPECT_EQ(fake().files.at("QUORVANE.TMP")->data, "another run's") << c.what;
    }
}

// What another program, or a run of another build that does not see this
// run's hold, may do to the temporary file while the run writes it: the run
// must notice before the phonebook is touched.
TEST(Run, ATemporaryFileThatAnotherProgramChangedIsNeverPutInPlace) {
    struct Case {
        const char* what;
        std::string when; // the call before which it happens
        int nth;          // at its nth time
        std::function<void()> meddle;
        int status;
        std::string report;
    };
    auto temporary = [] { return fake().files.at("QUORVANE.TMP"); };
    // clang-format off
    const Case cases[] = {
        {"another run removed it and made its own", "write QUORVANE.TMP 262144", 1,
         [] { fake_put("QUORVANE.TMP", upgraded(old_phonebook({"Zed"}))); }, 32, "Runtime error 032 at 0008:0007.\r\n"},
        {"another run removed it", "named QUORVANE.TMP", 1, [] { fake().files.erase("QUORVANE.TMP"); }, 2,
         "Runtime error 002 at 0008:0007.\r\n"},
        {"a shell's > cut it, and the run wrote on at its offset", "write QUORVANE.TMP 262144", 2,
         [&] { temporary()->data.clear(); }, 32, "Runtime error 032 at 0008:0006.\r\n"},
        {"a shell's > cut it after the last write", "flush QUORVANE.TMP", 1, [&] { temporary()->data.clear(); }, 101,
         "Runtime error 101 at 0008:0006.\r\n"},
        {"a shell's >> appended a line", "flush QUORVANE.TMP", 1, [&] { temporary()->data += "Ann\r\n"; }, 32,
         "Runtime error 032 at 0008:0006.\r\n"},
    };
    // clang-format on
    const std::string old = old_phonebook(numbered_names(2500)); // several buffers
    for (const Case& c : cases) {
        fake_reset();
        fake_put("PHONE.FON", old);
        int seen = 0;
        bool done = false;
        fake().meddle = [&](const std::string& call) {
            if (call != c.when || ++seen != c.nth) return;
            done = true;
            c.meddle();
        };
        EXPECT_EQ(run_tool({"PHONE.FON"}), c.status) << c.what;
        EXPECT_TRUE(done) << c.what << ": never came to " << c.when;
        const std::string& out = fake().out;
        EXPECT_TRUE(out.size() >= c.report.size() &&
                    out.compare(out.size() - c.report.size(), std::string::npos, c.report) == 0)
            << c.what << ": " << out.substr(out.size() > 80 ? out.size() - 80 : 0);
        EXPECT_TRUE(fake().files.at("PHONE.FON")->data == old) << c.what;
    }
}

TEST(Run, ALeftoverTemporaryFileIsReplacedNotWrittenThrough) {
    // The leftover is another name of some other file (a hard link).
    fake_reset();
    fake_put("OTHER.TXT", "precious");
    fake().files["QUORVANE.TMP"] = fake().files.at("OTHER.TXT");
    std::string old = old_phonebook(names);
    fake_put("PHONE.FON", old, 0600);
    EXPECT_EQ(run_tool({"PHONE.FON"}), 0);
    EXPECT_EQ(fake().files.at("OTHER.TXT")->data, "precious");
    EXPECT_EQ(fake().files.at("PHONE.FON")->data, upgraded(old));
    EXPECT_EQ(fake().files.at("PHONE.FON")->mode, 0600u);
    EXPECT_EQ(fake().files.count("QUORVANE.TMP"), 0u);
}

// What a run must end with when call `index` of a clean run fails; `entries`
// is the phonebook's entry count.
struct Expected {
    int status;
    std::string report; // the last bytes on standard output
};

// A failed write-out of the temporary file reports the header while the
// header has not reached the file whole: before `index`, every write-out
// stored all its bytes; a short one at `index` stores half of its own.
bool header_not_stored(const std::vector<std::string>& calls, std::size_t index, bool short_transfer) {
    auto size_of = [](const std::string& call) { return std::stoul(call.substr(call.rfind(' ') + 1)); };
    std::size_t stored = short_transfer ? size_of(calls[index]) / 2 : 0;
    for (std::size_t i = 0; i < index; ++i)
        if (calls[i].rfind("write ", 0) == 0) stored += size_of(calls[i]);
    return stored < 101;
}

Expected expected_for(const std::vector<std::string>& calls, std::size_t index, int code, bool short_transfer) {
    const std::string& call = calls[index];
    auto starts = [](const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; };
    auto fatal = [](const char* m) { return Expected{1, fatal_report(m)}; };
    auto abort = [&](const char* where) {
        char text[64];
        std::snprintf(text, sizeof text, "Runtime error %03d at %s.\r\n", code, where);
        return Expected{code, text};
    };
    bool first_read = true;
    for (std::size_t i = 0; i < index; ++i)
        if (starts(calls[i], "read ")) first_read = false;

    if (call == "start") return Expected{1, ""};
    if (starts(call, "resolve ") || starts(call, "hold ") || starts(call, "open "))
        return fatal("Could not open phonebook");
    if (starts(call, "read "))
        return first_read ? fatal("Error in start of phonebook") : fatal("Error in phonebook, maybe wrong version");
    if (starts(call, "attributes ")) return abort("0005:0001");
    if (starts(call, "create ")) return fatal("Could not create temporary file");
    if (starts(call, "write "))
        return fatal(header_not_stored(calls, index, short_transfer) ? "Could not write header"
                                                                     : "Could not write entry");
    if (call == "stdout") {
        bool last_output = index + 1 < calls.size() && starts(calls[index + 1], "flush ");
        return abort(last_output ? "0008:0000" : "0007:0002");
    }
    // The last flush follows the replacement; every call from the
    // replacement's start on is its own: its checks, renames and flushes.
    if (starts(call, "flush-replacement ")) return abort("0008:0005");
    for (std::size_t i = 0; i <= index; ++i)
        if (starts(calls[i], "replace ")) return abort("0008:0004");
    if (starts(call, "length ") || starts(call, "read-at ")) return abort("0008:0006");
    if (starts(call, "named ")) return abort("0008:0007");
    if (starts(call, "flush ")) return abort("0008:0001");
    if (call == "close QUORVANE.TMP") return abort("0008:0002");
    if (starts(call, "close ")) return abort("0008:0003");
    if (starts(call, "replace ")) return abort("0008:0004");
    ADD_FAILURE() << "no expectation for " << call;
    return {};
}

TEST(Run, EveryCallFailingInTurnEndsAsReportedAndKeepsThePhonebookWhole) {
    struct Book {
        unsigned entries;
        bool terminal;
        bool finish_by_renames;
    };
    // The large book needs several buffers each way.
    const Book books[] = {{0, false, false},    {3, false, false}, {3, true, false},
                          {2500, false, false}, {3, false, true},  {2500, false, true}};
    // The failures that matter: a refusal, an I/O error, a full disk, and a
    // short transfer (a read that ends early, a write that stores half).
    struct Kind {
        const char* what;
        int error;
        bool short_transfer;
    };
    // clang-format off
    const Kind kinds[] = {{"refused", 5, false}, {"I/O error", 162, false}, {"disk full", 101, false},
                          {"short", 5, true}};
    // clang-format on
    int points = 0, violations = 0;
    for (Book b : books) {
        std::string old = old_phonebook(numbered_names(b.entries));
        std::string converted = upgraded(old);
        fake_reset();
        fake().terminal = b.terminal;
        fake().finish_by_renames = b.finish_by_renames;
        fake_put("PHONE.FON", old);
        ASSERT_EQ(run_tool({"PHONE.FON"}), 0);
        const std::vector<std::string> clean = fake().calls;

        for (std::size_t k = 0; k < clean.size(); ++k) {
            for (bool onward : {false, true}) {
                for (Kind kind : kinds) {
                    fake_reset();
                    fake().terminal = b.terminal;
                    fake().finish_by_renames = b.finish_by_renames;
                    fake_put("PHONE.FON", old);
                    fake().fault = FakeFault{static_cast<int>(k + 1), onward, kind.error, kind.short_transfer};
                    int status = run_tool({"PHONE.FON"});
                    ++points;

                    const std::string& call = clean[k];
                    bool transfer = call.rfind("write", 0) == 0 || call == "stdout";
                    int code = kind.short_transfer && transfer ? 101 : kind.error;
                    // A header that does not come back whole is not the one written.
                    if (kind.short_transfer && call.rfind("read-at", 0) == 0) code = os_not_this_file;
                    Expected want = expected_for(clean, k, code, kind.short_transfer);
                    std::string where = std::to_string(b.entries) + " entries, call " + std::to_string(k + 1) + " " +
                                        call + (onward ? ", onward, " : ", once, ") + kind.what +
                                        (b.terminal ? ", terminal" : ", redirected") +
                                        (b.finish_by_renames ? ", finished by renames" : "");
                    std::vector<std::string> wrong;
                    if (status != want.status)
                        wrong.push_back("status " + std::to_string(status) + ", not " + std::to_string(want.status));
                    // With every later call failing too, the report itself is lost.
                    const std::string& out = fake().out;
                    if (!onward && !(out.size() >= want.report.size() &&
                                     out.compare(out.size() - want.report.size(), std::string::npos, want.report) == 0))
                        wrong.push_back("printed " + out.substr(out.size() > 200 ? out.size() - 200 : 0));
                    // Unable to hold its standard descriptors, the run must open nothing at all.
                    if (call == "start" && (fake().calls.size() != 1 || !out.empty()))
                        wrong.push_back("went on after it could not start");
                    auto holds = [](const char* name) {
                        auto it = fake().files.find(name);
                        return it == fake().files.end() ? std::string("<none>") : it->second->data;
                    };
                    const std::string phonebook = holds("PHONE.FON");
                    bool after_replace = k + 1 == clean.size();
                    // With every call after the failing one failing too, an
                    // undo of the renames may fail: then the old phonebook
                    // waits under the backup's name, beside the converted one.
                    bool backup_kept =
                        b.finish_by_renames && onward && holds("QUORVANE.BAK") == old &&
                        (phonebook == converted || (phonebook == "<none>" && holds("QUORVANE.TMP") == converted));
                    // In one step, an exchange whose undo failed too: the
                    // converted phonebook has the name, the old one waits
                    // under the temporary name.
                    backup_kept = backup_kept || (!b.finish_by_renames && onward && status != 0 &&
                                                  phonebook == converted && holds("QUORVANE.TMP") == old);
                    if (phonebook == "<none>" && !backup_kept)
                        wrong.push_back("the phonebook is gone");
                    else if (phonebook != (after_replace ? converted : old) && !backup_kept)
                        wrong.push_back("the phonebook is not the whole " +
                                        std::string(after_replace ? "converted" : "old") + " file");
                    else if (!backup_kept && fake().files.count("QUORVANE.BAK") != 0)
                        wrong.push_back("a backup is left beside the phonebook");
                    if (!wrong.empty()) {
                        ++violations;
                        for (const std::string& w : wrong) ADD_FAILURE() << where << ": " << w;
                    }
                }
            }
        }
    }
    EXPECT_GT(points, 200);
    std::printf("fault points %d, violations %d\n", points, violations);
}

// The calls of a clean run of `old` under PHONE.FON, finished by renames or
// in one step.
std::vector<std::string> clean_calls(const std::string& old, bool by_renames) {
    fake_reset();
    fake().finish_by_renames = by_renames;
    fake_put("PHONE.FON", old);
    EXPECT_EQ(run_tool({"PHONE.FON"}), 0);
    return fake().calls;
}

// What a name holds, in one word.
std::string word_for(const char* name, const std::string& old, const std::string& converted) {
    auto it = fake().files.find(name);
    if (it == fake().files.end()) return "none";
    return it->second->data == old ? "old" : it->second->data == converted ? "converted" : "other";
}

// An interrupt (Ctrl-C) just before each call of a whole run: before the
// replacement it ends the run at once, the phonebook as it was; from the
// replacement's start on it waits until the replacement is on the disk,
// and ends the run then: 255 either way, never a phonebook's name missing.
TEST(Run, AnInterruptDuringTheReplacementWaitsForItsEnd) {
    const std::string old = old_phonebook(names), converted = upgraded(old);
    int points = 0, violations = 0;
    for (bool by_renames : {false, true}) {
        const std::vector<std::string> clean = clean_calls(old, by_renames);
        bool replacing = false;
        // From the second call on: the first readies the interrupt's handler.
        for (std::size_t k = 1; k < clean.size(); ++k) {
            replacing = replacing || clean[k].rfind("replace ", 0) == 0;
            fake_reset();
            fake().finish_by_renames = by_renames;
            fake_put("PHONE.FON", old);
            std::size_t seen = 0;
            fake().meddle = [&](const std::string&) {
                if (seen++ == k) fake_interrupt();
            };
            int status = run_tool({"PHONE.FON"});
            ++points;
            std::string state = "PHONE.FON " + word_for("PHONE.FON", old, converted) + ", QUORVANE.BAK " +
                                word_for("QUORVANE.BAK", old, converted);
            std::string want =
                replacing ? "PHONE.FON converted, QUORVANE.BAK none" : "PHONE.FON old, QUORVANE.BAK none";
            if (status != 255 || state != want || (replacing && fake().files.count("QUORVANE.TMP") != 0)) {
                ++violations;
                ADD_FAILURE() << (by_renames ? "by renames" : "in one step") << ", an interrupt before " << clean[k]
                              << ": status " << status << ", " << state;
            }
        }
    }
    std::printf("interrupt points %d, violations %d\n", points, violations);
}

// A disk that turns read-only during the replacement (a driver that
// remounts it after an error): every change fails from then on, the undo's
// too. Where nothing had changed yet, the report says 0008:0004 and the
// phonebook is as it was; where the old phonebook had already stepped aside,
// 0008:0008, and the files are as after a power cut between the steps.
TEST(Run, ADiskThatTurnsReadOnlyDuringTheReplacementIsReportedAsItLeavesThePhonebook) {
    const std::string old = old_phonebook(names), converted = upgraded(old);
    for (bool by_renames : {false, true}) {
        const std::vector<std::string> clean = clean_calls(old, by_renames);
        std::size_t from = 0;
        while (from < clean.size() && clean[from].rfind("replace ", 0) != 0) ++from;
        ASSERT_LT(from, clean.size());
        for (std::size_t k = from; k < clean.size(); ++k) {
            fake_reset();
            fake().finish_by_renames = by_renames;
            fake_put("PHONE.FON", old);
            std::size_t seen = 0;
            fake().meddle = [&](const std::string&) {
                if (seen++ == k) fake().changes_fail = os_write_protected;
            };
            int status = run_tool({"PHONE.FON"});
            std::string state = "PHONE.FON " + word_for("PHONE.FON", old, converted) + ", QUORVANE.TMP " +
                                word_for("QUORVANE.TMP", old, converted) + ", QUORVANE.BAK " +
                                word_for("QUORVANE.BAK", old, converted);
            std::string where = std::string(by_renames ? "by renames" : "in one step") + ", read-only from " + clean[k];
            const std::string& out = fake().out;
            std::string report = out.substr(
                out.rfind("\r\n", out.size() - 3) == std::string::npos ? 0 : out.rfind("\r\n", out.size() - 3) + 2);
            if (k + 1 == clean.size()) { // only the last flush is left, which may go on
                EXPECT_EQ(status, 0) << where;
                EXPECT_EQ(state, "PHONE.FON converted, QUORVANE.TMP none, QUORVANE.BAK none") << where;
                continue;
            }
            EXPECT_EQ(status, os_write_protected) << where;
            if (state == "PHONE.FON old, QUORVANE.TMP converted, QUORVANE.BAK none")
                EXPECT_EQ(report, "Runtime error 150 at 0008:0004.\r\n") << where;
            else if (state == "PHONE.FON none, QUORVANE.TMP converted, QUORVANE.BAK old" ||
                     state == "PHONE.FON converted, QUORVANE.TMP none, QUORVANE.BAK old" ||
                     state == "PHONE.FON converted, QUORVANE.TMP old, QUORVANE.BAK none")
                EXPECT_EQ(report, "Runtime error 150 at 0008:0008.\r\n") << where << ": " << state;
            else
                ADD_FAILURE() << where << ": " << state;
        }
    }
}

TEST(Run, APhonebookCutAtEveryLength) {
    const std::string whole = old_phonebook(names, "tail");
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        fake_reset();
        std::string cut = whole.substr(0, length);
        fake_put("PHONE.FON", cut);
        int status = run_tool({"PHONE.FON"});
        std::string where = "cut at " + std::to_string(length);
        std::size_t complete = length < 55 ? 0 : (length - 55) / 234;
        if (length < 55) {
            EXPECT_EQ(status, 1) << where;
            EXPECT_EQ(fake().out, fatal_report("Error in start of phonebook")) << where;
            EXPECT_EQ(fake().files.count("QUORVANE.TMP"), 0u) << where;
        } else if (complete < names.size()) {
            EXPECT_EQ(status, 1) << where;
            std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(complete));
            EXPECT_EQ(fake().out, progress_lines(shown) + fatal_report("Error in phonebook, maybe wrong version"))
                << where;
            // The temporary file is left with the header and the entries converted so far.
            std::string converted = upgraded(whole).substr(0, 101 + 247 * complete);
            EXPECT_TRUE(fake().files.at("QUORVANE.TMP")->data == converted) << where;
        } else {
            EXPECT_EQ(status, 0) << where;
            EXPECT_EQ(fake().out, progress_lines(names)) << where;
        }
        const std::string& now = fake().files.at("PHONE.FON")->data;
        EXPECT_TRUE(now == (status == 0 ? upgraded(cut) : cut)) << where;
    }
}

} // namespace

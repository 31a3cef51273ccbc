// Fuzzes a whole run on the in-memory OS layer: arbitrary phonebook bytes,
// arguments, output kind and one planned failure. Whatever the input, the
// run must end, the phonebook must be the whole old file or the whole
// converted one, and status 0 must mean the converted one (or a refusal or
// usage that left it alone and said so).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "os_fake.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

} // namespace

// Input: a flags byte (bit 0: "/O" as second argument; bit 1: output is a
// terminal; bit 2: failures go on after the first; bit 3: short transfer;
// bits 4-5: which error; bit 6: the replacement by renames with a backup),
// a byte saying which call fails (0: none), then the phonebook's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const std::string old(reinterpret_cast<const char*>(data + 2), size - 2);
    static const int errors[] = {5, 162, 101, 2};

    fake_reset();
    fake_put("PHONE.FON", old);
    fake().terminal = (flags & 2) != 0;
    fake().finish_by_renames = (flags & 64) != 0;
    fake().fault = FakeFault{data[1], (flags & 4) != 0, errors[(flags >> 4) & 3], (flags & 8) != 0};
    std::vector<std::string> args = {"PHONE.FON"};
    if (flags & 1) args.push_back("/O");
    int status = run_tool(args);

    auto holds = [](const char* name) {
        auto it = fake().files.find(name);
        return it == fake().files.end() ? std::string("<none>") : it->second->data;
    };
    const std::string now = holds("PHONE.FON");
    bool complete = old.size() >= 55 && old.size() >= 55 + 234 * std::size_t(static_cast<unsigned char>(old[42]) |
                                                                             static_cast<unsigned char>(old[43]) << 8);
    bool converted = complete && now == upgraded(old);
    // By renames, with every call after a failed one failing too, an undo
    // may fail: the old phonebook then waits under the backup's name, beside
    // the converted one or in its stead, and the run says it failed.
    bool backup_kept = (flags & 64) != 0 && (flags & 4) != 0 && status != 0 && complete &&
                       holds("QUORVANE.BAK") == old &&
                       (now == upgraded(old) || (now == "<none>" && holds("QUORVANE.TMP") == upgraded(old)));
    require(now == old || converted || backup_kept);
    require(status >= 0 && status <= 255);
    if (status == 0 && !converted) {
        // Only the refusal of a 0.38 phonebook leaves it alone with status 0.
        require(fake().out.find("This is allready a 0.38 phonebook") != std::string::npos);
    }
    return 0;
}

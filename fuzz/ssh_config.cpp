// The OpenSSH client configuration with its Include files. The input is split at NUL bytes:
// the first part is ~/.ssh/config, the others are the files "inc1", "inc2", … beside it and
// "conf.d/1.conf", "conf.d/2.conf", … below it, so that Include can name them.
#include "core/error.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "store/import.h"

#include <filesystem>
#include <fstream>
#include <set>

using namespace vrlq;
namespace fs = std::filesystem;

namespace {

const fs::path& home() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "vrlq-fuzz-ssh-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        return fs::path(tmpl);
    }();
    // Registered once `dir` exists, so it runs before `dir` is destroyed at exit.
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }) == 0;
    (void)removed_at_exit;
    return dir;
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int kMaxFiles = 8;
    fs::path ssh = home() / ".ssh";
    fs::remove_all(ssh);
    fs::create_directories(ssh / "conf.d");
    std::string_view rest = fuzz_text(data, size);
    for (int n = 0; n <= kMaxFiles; ++n) {
        std::size_t cut = rest.find('\0');
        std::string_view part = rest.substr(0, cut);
        if (n == 0) write_file(ssh / "config", part);
        else if (n % 2) write_file(ssh / ("inc" + std::to_string(n)), part);
        else write_file(ssh / "conf.d" / (std::to_string(n) + ".conf"), part);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    try {
        std::set<std::string> labels;
        for (const store::ImportedHost& h : store::read_ssh_config(ssh / "config", home())) {
            VRLQ_FUZZ_CHECK(!h.label.empty() && !h.hostname.empty());
            VRLQ_FUZZ_CHECK(is_valid_utf8(h.label) && is_valid_utf8(h.hostname) && is_valid_utf8(h.username));
            VRLQ_FUZZ_CHECK(labels.insert(h.label).second);
        }
    } catch (const Error& e) {
        VRLQ_FUZZ_CHECK(is_valid_utf8(e.what()));
    }
    return 0;
}

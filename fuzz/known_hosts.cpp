// The known_hosts reader, and the file text written when a key is stored: every other line stays
// byte for byte, and reading the new text finds the stored key.
#include "fuzz/fuzz.h"
#include "ssh/hostkey.h"

using namespace vrlq;

namespace {

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(fuzz_text(data, size));
    ssh::KnownHosts read_only("/nonexistent/known_hosts");
    read_only.read(text);
    (void)read_only.judge("example.org", 22, "AAAAC3NzaC1lZDI1NTE5AAAAIDhYhR1nXuf/GPXu/sQVDJ7hTJZ29PstCCxJzt7bG9/c");
    (void)read_only.key_types_for("Example.org", 2222);

    const ssh::KnownHostKey key{"example.org", 2222, "ssh-ed25519"};
    const std::string key_text = "AAAAC3NzaC1lZDI1NTE5AAAAIDhYhR1nXuf/GPXu/sQVDJ7hTJZ29PstCCxJzt7bG9/c";
    std::string written = ssh::known_hosts_with(text, key, key_text);
    ssh::KnownHosts after("/nonexistent/known_hosts");
    after.read(written);
    // Known, unless an @revoked line of the fuzzed text names this very key.
    auto verdict = after.judge(key.host, key.port, key_text).kind;
    VRLQ_FUZZ_CHECK(verdict == ssh::HostKeyVerdict::Kind::Known || verdict == ssh::HostKeyVerdict::Kind::Revoked);

    // The old lines come first and in order, less only lines naming this host and key type;
    // the stored line is last.
    std::vector<std::string_view> old_lines = lines(text), new_lines = lines(written);
    VRLQ_FUZZ_CHECK(!new_lines.empty() && new_lines.back() == "[example.org]:2222 ssh-ed25519 " + key_text);
    std::size_t at = 0;
    for (std::string_view line : old_lines) {
        if (at < new_lines.size() - 1 && new_lines[at] == line) ++at;
        else VRLQ_FUZZ_CHECK(line.find("[example.org]:2222") != line.npos && line.find("ssh-ed25519") != line.npos);
    }
    VRLQ_FUZZ_CHECK(at == new_lines.size() - 1);
    return 0;
}

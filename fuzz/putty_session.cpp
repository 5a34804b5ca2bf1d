// One PuTTY session file: its first line is taken as the file name (the escaped session name),
// the rest as the file's contents.
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "store/putty.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz_text(data, size);
    std::size_t nl = text.find('\n');
    store::PuttySession s;
    s.file_name = text.substr(0, nl);
    s.values = store::parse_putty_session(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
    for (const auto& [key, value] : s.values) VRLQ_FUZZ_CHECK(is_valid_utf8(key) && is_valid_utf8(value));
    std::vector<store::ImportReport::LeftOut> left_out;
    if (std::optional<store::ImportedHost> h = store::putty_session_to_host(s, left_out)) {
        VRLQ_FUZZ_CHECK(!h->hostname.empty() && left_out.empty());
        VRLQ_FUZZ_CHECK(is_valid_utf8(h->label) && is_valid_utf8(h->hostname) && is_valid_utf8(h->username));
        VRLQ_FUZZ_CHECK(h->protocol == "ssh" || h->protocol == "telnet" || h->protocol == "raw");
    }
    VRLQ_FUZZ_CHECK(left_out.size() <= 1);
    for (const auto& l : left_out) VRLQ_FUZZ_CHECK(is_valid_utf8(l.entry) && is_valid_utf8(l.reason) && !l.reason.empty());
    return 0;
}

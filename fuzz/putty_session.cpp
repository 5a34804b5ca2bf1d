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
    if (std::optional<store::ImportedHost> h = store::putty_session_to_host(s)) {
        VRLQ_FUZZ_CHECK(!h->hostname.empty());
        VRLQ_FUZZ_CHECK(is_valid_utf8(h->label) && is_valid_utf8(h->hostname) && is_valid_utf8(h->username));
    }
    return 0;
}

// Terminal output on its way into a session log: the printable transcript (fed in chunks whose
// size the first byte chooses), the asciicast line, and the log's file name from a host name.
#include "core/json.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "proto/session_log.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = data[0] % 64 + 1;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);

    PrintableFilter whole, pieces;
    std::string all = whole.feed(bytes), joined;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) joined += pieces.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    VRLQ_FUZZ_CHECK(all == joined);  // a sequence split between chunks is still dropped whole
    for (char c : all) {
        auto b = static_cast<unsigned char>(c);
        VRLQ_FUZZ_CHECK(b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b != 0x7f));
    }

    std::string text = utf8_lossy(bytes);
    std::optional<Json> line = parse_json(json_string(text));
    VRLQ_FUZZ_CHECK(line && line->is_string() && line->get<std::string>() == text);

    std::string name = log_file_name(fuzz_text(bytes.data(), bytes.size()), 0);
    for (char c : name)
        VRLQ_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
    return 0;
}

// One line on the bridge host's standard input: every line gets one answer that is itself a
// JSON line, whatever the line holds.
#include "app/bridge/wire.h"
#include "core/text.h"
#include "fuzz/fuzz.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wire::IncomingCall call = wire::read_call(fuzz_text(data, size));
    Json id = call.id.value_or(Json());
    Reply reply = call.refusal ? Reply::failure(*call.refusal) : Reply::success(call.args);
    std::string line = json_text(wire::answer(id, std::move(reply)));
    VRLQ_FUZZ_CHECK(line.find('\n') == std::string::npos);
    VRLQ_FUZZ_CHECK(is_valid_utf8(line));
    VRLQ_FUZZ_CHECK(parse_json(line).has_value());
    return 0;
}

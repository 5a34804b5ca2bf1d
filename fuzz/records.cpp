// The structured arguments of commands: what session_open, the settings commands, the host
// dialog and prompt answers send. A bad value is a ReadError, never anything else.
#include "app/open_spec.h"
#include "app/prompt_broker.h"
#include "app/scope.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "store/inventory.h"

using namespace vrlq;

namespace {

template <class Record>
void read_record(const Json& v) {
    try {
        (void)Record::read(v);
    } catch (const ReadError& e) {
        VRLQ_FUZZ_CHECK(is_valid_utf8(json_text(Json(e.what()))));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> v = parse_json(fuzz_text(data, size));
    if (!v) return 0;
    read_record<OpenSpec>(*v);
    read_record<Scope>(*v);
    read_record<store::HostDraft>(*v);
    read_record<PromptResponse>(*v);
    return 0;
}

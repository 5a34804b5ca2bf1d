// The structured arguments of commands: what session_open, the settings commands, the host
// dialog, the snippet, playbook and trigger editors and prompt answers send, and byte channel
// handles. A bad value is a ReadError, never anything else.
#include "app/bridge/args.h"
#include "app/session/open_spec.h"
#include "app/prompt_broker.h"
#include "app/scope.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "store/inventory.h"
#include "store/snippets.h"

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
    std::string_view text = fuzz_text(data, size);
    if (std::optional<std::uint32_t> channel = read_channel_id(text))
        VRLQ_FUZZ_CHECK(read_channel_id(std::string(kChannelPrefix) + std::to_string(*channel)) == channel);
    std::optional<Json> v = parse_json(text);
    if (!v) return 0;
    read_record<OpenSpec>(*v);
    read_record<Scope>(*v);
    read_record<store::HostDraft>(*v);
    read_record<PromptResponse>(*v);
    read_record<store::SnippetDraft>(*v);
    read_record<store::PlaybookDraft>(*v);
    read_record<store::TriggerDraft>(*v);
    return 0;
}

/*
 * Turns the page's JSON answer into a PromptResponse, and splits secret references so that a login
 * left without a secret can say which question went unanswered.
 */
#include "proto/prompts.h"
#include "core/json_read.h"
#include "core/text.h"

namespace vrlq {

PromptResponse PromptResponse::read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "internally tagged enum PromptResponse");
    auto kind = v.find("kind");
    if (kind == v.end()) throw ReadError("missing field `kind`");
    std::string word = read_string(*kind);
    PromptResponse r;
    // Called only in the branches that need the member, so a "cancel" without "value" still reads;
    // the reference points into v.
    auto need = [&](const char* key) -> const Json& {
        auto it = v.find(key);
        if (it == v.end()) throw ReadError(std::string("missing field `") + key + "`");
        return *it;
    };
    if (word == "accept_host_key") {
        r.kind = Kind::AcceptHostKey;
        r.store = read_bool(need("store"));
    } else if (word == "reject_host_key") {
        r.kind = Kind::RejectHostKey;
    } else if (word == "text") {
        r.kind = Kind::Text;
        r.value = read_string(need("value"));
        auto rem = v.find("remember");
        // Absent and null both mean false here, while "store" above must be present.
        r.remember = rem != v.end() && !rem->is_null() && read_bool(*rem);
    } else if (word == "cancel") {
        r.kind = Kind::Cancel;
    } else {
        throw ReadError("unknown variant `" + value_excerpt(word) +
                        "`, expected one of `accept_host_key`, `reject_host_key`, `text`, `cancel`");
    }
    return r;
}

std::optional<SecretRefParts> read_secret_ref(std::string_view ref) {
    constexpr std::string_view kAsk = "ask:";
    if (!ref.starts_with(kAsk)) return std::nullopt;
    ref.remove_prefix(kAsk.size());
    // The first colon ends the kind and later ones stay in the target:
    // "ask:password:alice@proxy1:1080 (proxy)" gives "password" and "alice@proxy1:1080 (proxy)".
    auto colon = ref.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    SecretRefParts parts{std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
    if (parts.kind != "password" && parts.kind != "passphrase") return std::nullopt;
    return parts;
}

std::string unanswered_question(std::string_view ref) {
    auto parts = read_secret_ref(ref);
    // A reference that does not parse has no kind or target to name, so the sentence stays
    // general.
    if (!parts) return "no secret was given";
    return "the " + parts->kind + " question for `" + parts->target + "` was cancelled";
}

}  // namespace vrlq

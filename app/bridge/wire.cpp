#include "app/bridge/wire.h"

#include "core/text.h"

#include <openssl/crypto.h>

namespace vrlq::wire {

namespace {

constexpr const char* kNotACall = "not a call — send one JSON object with `id`, `cmd` and `args`";

// Collects the top-level "key", "id" and "cmd" of a call without building the rest, and stops at
// the first fault: what came before it is kept.
class CallHeadReader : public nlohmann::json_sax<Json> {
public:
    std::optional<Json> id_value;
    std::optional<std::string> key_text, cmd_text;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(v); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool key(string_t& k) override {
        if (depth_ == 1) member_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        if (depth_ == 1) member_.clear();  // a nested value is no head member
        return ++depth_ <= kMaxJsonDepth;
    }
    bool leave() {
        --depth_;
        return true;
    }
    // A member given twice counts as given first: a call is answered under the id it began with.
    bool value(const Json& v) {
        if (depth_ != 1) return true;
        if (member_ == "id") {
            if (!id_value) id_value = v;
        } else if (member_ == "key" && v.is_string()) {
            if (!key_text) key_text = v.get<std::string>();
        } else if (member_ == "cmd" && v.is_string()) {
            if (!cmd_text) cmd_text = v.get<std::string>();
        }
        return true;
    }

    std::size_t depth_ = 0;
    std::string member_;
};

}  // namespace

// Far more than reading and routing one call takes, so small that wiping it costs microseconds.
constexpr std::size_t kWipedStackBytes = std::size_t{64} << 10;

[[gnu::noinline]] void wipe_stack_below() {
    char used[kWipedStackBytes];
    OPENSSL_cleanse(used, sizeof used);  // a call the compiler cannot leave out
}

std::string invalid_args(std::string_view argument, std::string_view cmd, std::string_view reason) {
    return "invalid args `" + std::string(argument) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

Json answer(const Json& id, Reply reply) {
    Json j = Json::object();
    j["id"] = id;
    if (!reply.text.empty()) reply.value = parse_json(reply.text).value_or(Json());
    j[reply.ok ? "ok" : "err"] = std::move(reply.value);
    return j;
}

std::string answer_text(const Json& id, Reply reply) {
    if (reply.text.empty()) return json_text(answer(id, std::move(reply)));
    std::string head = "{\"id\":" + json_text(id) + ",\"ok\":";
    std::string line;
    line.reserve(head.size() + reply.text.size() + 1);
    line += head;
    line += reply.text;
    line += '}';
    return line;
}

Json event(std::string_view name, Json payload) {
    Json j = Json::object();
    j["event"] = name;
    j["payload"] = std::move(payload);
    return j;
}

IncomingCall read_call(std::string_view text) {
    IncomingCall call;
    // The key, id and command from what comes before the first fault (or the bound).
    auto refuse = [&call](std::string_view readable, std::string refusal) {
        CallHeadReader head;
        Json::sax_parse(readable, &head, nlohmann::detail::input_format_t::json, /*strict=*/true);
        call.key = std::move(head.key_text);
        call.id = std::move(head.id_value);
        call.cmd = head.cmd_text.value_or("");
        call.refusal = std::move(refusal);
        return call;
    };
    if (text.size() > kMaxCallBytes)
        return refuse(text.substr(0, kCallHeadBytes), "the call is larger than " +
                                                         std::to_string(kMaxCallBytes >> 20) + " MiB");
    std::optional<RepeatedKey> repeated;
    std::optional<Json> parsed = parse_json(text, repeated);
    if (!parsed)
        return refuse(text, json_nests_too_deep(text)
                                ? "the call nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                : "the call is not valid JSON");
    if (!parsed->is_object()) {
        call.refusal = kNotACall;
        return call;
    }
    Json& j = *parsed;
    if (auto k = j.find("key"); k != j.end() && k->is_string()) call.key = k->get<std::string>();
    if (auto id = j.find("id"); id != j.end()) call.id = std::move(*id);
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) {
        call.refusal = kNotACall;
        return call;
    }
    call.cmd = cmd->get<std::string>();
    if (repeated) {
        // Which of the two values was meant cannot be told: refused as an argument that cannot be
        // read, named by the argument it is in; a call whose own members repeat is no call. Either
        // is answered under the call's first id (the parsed value kept the last of each member).
        bool in_args = !repeated->path.empty() && repeated->path[0] == "args";
        if (!in_args) return refuse(text, kNotACall);
        IncomingCall refused = refuse(text, {});
        std::string argument = value_excerpt(repeated->path.size() > 1 ? repeated->path[1] : repeated->key);
        refused.refusal = invalid_args(argument, refused.cmd, "duplicate field `" + value_excerpt(repeated->key) + "`");
        return refused;
    }
    if (j.contains("bytes")) {
        call.bytes_body = true;  // a raw-bytes body, as a page could send
    } else if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace vrlq::wire

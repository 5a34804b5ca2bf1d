#pragma once
// One call of the page, as the shell or the bridge host hands it to the dispatcher.
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vrlq {

// A result already written as JSON text: a reply too large to hold as a tree of values (a large
// listing's tree takes several times its text).
struct JsonText {
    std::string text;
};

struct Reply {
    bool ok = true;
    Json value;        // the result, or the failure text as a JSON string
    std::string text;  // when not empty, the result as JSON text, in place of `value`

    static Reply success(Json v) { return {true, std::move(v), {}}; }
    static Reply success(JsonText t) { return {true, Json(), std::move(t.text)}; }
    static Reply failure(std::string text) { return {false, Json(std::move(text)), {}}; }
};

struct Call {
    std::string cmd;
    Json args = Json::object();
    bool bytes_body = false;               // the body was raw bytes, not an argument object
    std::function<void(Reply)> respond;    // called exactly once
    std::uint64_t arrival = 0;             // the order of delivery, stamped by the dispatcher
};

}  // namespace vrlq

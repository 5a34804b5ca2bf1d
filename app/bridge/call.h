#pragma once
// One call of the page, as the shell or the bridge host hands it to the dispatcher.
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vrlq {

struct Reply {
    bool ok = true;
    Json value;  // the result, or the failure text as a JSON string

    static Reply success(Json v) { return {true, std::move(v)}; }
    static Reply failure(std::string text) { return {false, Json(std::move(text))}; }
};

struct Call {
    std::string cmd;
    Json args = Json::object();
    bool bytes_body = false;               // the body was raw bytes, not an argument object
    std::function<void(Reply)> respond;    // called exactly once
    std::uint64_t arrival = 0;             // the order of delivery, stamped by the dispatcher
};

}  // namespace vrlq

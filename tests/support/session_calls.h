#pragma once
// Short forms for driving sessions through the bridge host, as the page does.
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace vrlq::test {

// session_open's arguments: the spec and the byte channel the output goes to.
inline Json open_args(Json spec, int channel) {
    return Json{{"spec", std::move(spec)}, {"channel", "__CHANNEL__:" + std::to_string(channel)}};
}

// An open spec without a saved host.
inline Json quick_spec(const std::string& protocol, const std::string& host, std::uint16_t port) {
    return Json{{"protocol", protocol}, {"host", host}, {"port", port}, {"username", ""}, {"cols", 80}, {"rows", 24}};
}

// An open spec for a new saved host with these settings in its own layer.
inline Json saved_host_session(BridgeProcess& bridge, const std::string& protocol, const std::string& host,
                        std::uint16_t port, const std::map<std::string, Json>& settings) {
    Json id = bridge.call("host_add", {{"draft", {{"label", "h"}, {"hostname", host}, {"port", port},
                                                  {"protocol", protocol}, {"username", ""}}}})["ok"];
    for (auto& [key, value] : settings) {
        Json r = bridge.call("settings_write",
                             {{"scope", {{"kind", "host"}, {"id", id}}}, {"key", key}, {"value", value}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
    }
    Json spec = quick_spec(protocol, "", 0);
    spec["host_id"] = id;
    return spec;
}

// Matches a session_state event of this session and state.
inline auto state_of(const std::string& id, const std::string& state) {
    return [=](const Json& p) { return p["id"] == id && p["state"] == state; };
}

// Reads channel output until `needle` has arrived; returns everything so far. A time-out names
// what the terminal showed.
inline std::string wait_for_text(BridgeProcess& bridge, std::uint32_t channel, const std::string& needle) {
    for (;;) {
        const std::string& got = bridge.channel(channel);
        if (got.find(needle) != std::string::npos) return got;
        try {
            bridge.wait_channel_bytes(channel, got.size() + 1);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " waiting for `" + needle + "`; the terminal shows: " + got);
        }
    }
}

}  // namespace vrlq::test

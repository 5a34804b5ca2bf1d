#pragma once
// The page events of one session, all of them {"id", …}. A failed emission is dropped.
#include "app/host.h"
#include "proto/session.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vrlq {

// {"id", "state"} under the given event name: `session_state`, and `session_note`, whose text
// travels under "state".
void emit_id_state_event(Host& host, std::string_view event, const std::string& id, const std::string& text);
void emit_session_state(Host& host, const std::string& id, ConnectionState state);
// The first "connecting" of a session, before its open answers: {"id", "state", "channel"} with
// the byte channel the page opened it with, so that the page knows the id of its tab.
void emit_session_opening(Host& host, const std::string& id, const std::string& channel);
void emit_session_note(Host& host, const std::string& id, const std::string& note);
void emit_host_key(Host& host, const std::string& id, const HostKeyPrompt& prompt);
void emit_session_crypto(Host& host, const std::string& id, const event::Crypto& crypto);
// {"id", "ms"}: the round trip in milliseconds with one decimal.
void emit_session_latency(Host& host, const std::string& id, std::uint64_t micros);
void emit_session_interrupted(Host& host, const std::string& id, bool dropped);
double latency_ms(std::uint64_t micros);

}  // namespace vrlq

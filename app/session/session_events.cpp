/*
 * Builds the JSON payloads of a session's page events and hands them to the host. Each emitter
 * starts from an object holding the session id, adds its own fields and sends the result through
 * one helper that swallows what the host throws, so a page that cannot be reached does not end the
 * caller's work.
 */
#include "app/session/session_events.h"

#include "app/prompt_broker.h"
#include "app/bridge/wire.h"

#include <cmath>

namespace vrlq {

namespace {

void emit_quietly(Host& host, std::string_view event, Json payload) {
    try {
        // Only the emission is guarded: the payload is built by the caller beforehand, so an
        // exception thrown while building it still propagates.
        host.emit(event, std::move(payload));
    } catch (...) {
    }
}

Json about(const std::string& id) {
    Json p = Json::object();
    p["id"] = id;
    return p;
}

}  // namespace

void emit_id_state_event(Host& host, std::string_view event, const std::string& id, const std::string& text) {
    Json p = about(id);
    p["state"] = text;
    emit_quietly(host, event, std::move(p));
}

void emit_session_state(Host& host, const std::string& id, ConnectionState state) {
    emit_id_state_event(host, wire::kSessionState, id, std::string(state_word(state)));
}

// open_session registers the attempt before calling this, so a page that closes the tab on
// learning the id finds an attempt to cancel.
void emit_session_opening(Host& host, const std::string& id, const std::string& channel) {
    Json p = about(id);
    p["state"] = std::string(state_word(ConnectionState::Connecting));
    p["channel"] = channel;
    emit_quietly(host, wire::kSessionState, std::move(p));
}

void emit_session_note(Host& host, const std::string& id, const std::string& note) {
    emit_id_state_event(host, wire::kSessionNote, id, note);
}

void emit_host_key(Host& host, const std::string& id, const HostKeyPrompt& prompt) {
    Json p = about(id);
    p["prompt"] = host_key_prompt_json(prompt);
    emit_quietly(host, wire::kHostKey, std::move(p));
}

void emit_session_crypto(Host& host, const std::string& id, const event::Crypto& c) {
    Json p = about(id);
    p["kex"] = c.kex;
    p["cipher"] = c.cipher;
    p["mac"] = c.mac;
    p["hostKey"] = c.host_key;
    emit_quietly(host, wire::kSessionCrypto, std::move(p));
}

// Rounds to tenths of a millisecond before scaling: 12345 µs gives 123.45, rounds to 123 and
// returns 12.3; below 50 µs the result is 0.
double latency_ms(std::uint64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; }

void emit_session_latency(Host& host, const std::string& id, std::uint64_t micros) {
    Json p = about(id);
    p["ms"] = latency_ms(micros);
    emit_quietly(host, wire::kSessionLatency, std::move(p));
}

void emit_session_interrupted(Host& host, const std::string& id, bool dropped) {
    Json p = about(id);
    p["dropped"] = dropped;
    emit_quietly(host, wire::kSessionInterrupted, std::move(p));
}

}  // namespace vrlq

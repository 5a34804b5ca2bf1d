#pragma once
// What crosses the command bridge, written once for the window and the bridge host alike: the
// names of the events the back end sends, the envelopes of answers and events, and the reading of
// one call. Command names live in the command table each subsystem fills (app/commands.cpp).
#include "app/bridge/call.h"
#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace vrlq::wire {

// Events towards the page.
inline constexpr std::string_view kSessionState = "session_state";
inline constexpr std::string_view kSessionNote = "session_note";
inline constexpr std::string_view kSessionCrypto = "session_crypto";
inline constexpr std::string_view kSessionLatency = "session_latency";
// Ctrl+C reached the session: what it sent before is on the page's side of this event, and `dropped`
// says whether that was a flood whose older output the page drops too.
inline constexpr std::string_view kSessionInterrupted = "session_interrupted";
inline constexpr std::string_view kHostKey = "host_key";
inline constexpr std::string_view kPrompt = "prompt";
inline constexpr std::string_view kSftpProgress = "sftp_progress";
inline constexpr std::string_view kDragDrop = "vrlq:drag-drop";  // files dragged onto the window
inline constexpr std::string_view kEvents[] = {kSessionState, kSessionNote,   kSessionCrypto, kSessionLatency, kSessionInterrupted,
                                               kHostKey,      kPrompt,        kSftpProgress,  kDragDrop};

// The refusal of an argument that cannot be read: "invalid args `draft` for command `snippet_add`:
// missing field `name`".
std::string invalid_args(std::string_view argument, std::string_view cmd, std::string_view reason);

// {"id": id, "ok": result} or {"id": id, "err": "sentence"}.
Json answer(const Json& id, Reply reply);
// The same as the one line of JSON text that is sent; a result already written as text goes in
// as it is, never held as values.
std::string answer_text(const Json& id, Reply reply);
// {"event": name, "payload": payload}.
Json event(std::string_view name, Json payload);

// One call as it arrives: {"key": "…", "id": …, "cmd": "…", "args": {…}} (the window sends the
// run's key; the bridge host has none, and takes "bytes" in place of "args" for a raw body).
struct IncomingCall {
    std::optional<std::string> key;
    std::optional<Json> id;            // absent when the text names none that can be read
    std::string cmd;
    Json args = Json::object();
    bool bytes_body = false;
    std::optional<std::string> refusal;  // set when this is not a call that can run: the sentence to answer
};

// The largest call line read: a longer one is refused without being parsed, under its id when
// that stands in the first kCallHeadBytes (the page and the window's bridge send the key, id and
// command first). A reader may keep just kMaxCallBytes + 1 bytes of a longer line.
inline constexpr std::size_t kMaxCallBytes = std::size_t{64} << 20;
inline constexpr std::size_t kCallHeadBytes = std::size_t{64} << 10;

// Overwrites the calling thread's stack below the caller's frame. A reader of calls runs it once a
// call has been read and handed on, before it waits for the next: calls carry secrets, and the text
// of one stays in vector registers after it is read, which the lazy binder of shared libraries
// saves on the stack at the first call of each library function (found: the vault's passphrase on
// the bridge host's stack after an unlock and a lock).
void wipe_stack_below();

// Never throws. A key given twice in one object is refused: within `args` as that argument's
// "duplicate field" (see invalid_args), elsewhere as no call; either under the first id the call
// gives. When the text as a whole cannot be read, the key, id and command are still taken from
// what comes before the fault, so that the call can be answered under its own id.
IncomingCall read_call(std::string_view text);

}  // namespace vrlq::wire

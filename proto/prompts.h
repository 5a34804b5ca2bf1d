#pragma once
// What a transport may ask the user while it connects, and the answers: the kinds of question
// (host key, password, passphrase, keyboard-interactive), the page's response and its reading, and
// the credential source with its verdicts. The prompt broker (app/prompt_broker.h) asks them.
//
// Where a login gets its secrets: passwords, key passphrases, keyboard-interactive answers. A
// transport never reads the vault or talks to the user itself; the session opener hands every
// transport one CredentialSource per session (the target, its jump hosts and its proxy share it).
//
// How a login uses it, for each password or passphrase it tries:
//
//   auto pw = co_await creds->secret(ref);            // "ask:password:alice@db1"
//   if (!pw) fail(unanswered_question(ref));
//   bool ok = /* the server's verdict on *pw */;
//   if (co_await creds->report(ref, ok ? SecretVerdict::Accepted : SecretVerdict::Refused)
//           == AfterRefusal::AskUser)
//       /* the refused secret was the stored one: call secret(ref) once more (it now asks the
//          user) and try again; report that answer too */;
//   wipe(*pw);                                        // store::wipe: the caller owns the copy
//
// Every secret handed out is reported exactly once, after the server has decided. Only then is
// an answer the user asked to keep written to the vault: a mistyped password is never stored,
// and a stored one the server refuses is not offered again in this session. A report that never
// comes (the connection dropped) stores nothing.
//
// Secret references: "ask:password:" + user@host, "ask:passphrase:" + key path, and for a proxy
// "ask:password:" + user@host:port + " (proxy)". Any other form yields nothing, with no question.
#include "core/json.h"
#include "core/secret_source.h"
#include "proto/session.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vrlq {

// One keyboard-interactive question. name, instructions and prompt are the server's words; who
// asks (the login name, host and port we connected to) is ours, for the dialog's heading.
struct InteractivePrompt {
    std::string name, instructions, prompt;
    bool echo = false;
    std::string username, host;
    std::uint16_t port = 0;
};

namespace prompt {
struct HostKey { HostKeyPrompt prompt; };
struct Password { std::string username, host; };
struct Passphrase { std::string key_path; };
struct Interactive { InteractivePrompt prompt; };
}  // namespace prompt
using Prompt = std::variant<prompt::HostKey, prompt::Password, prompt::Passphrase, prompt::Interactive>;

struct PromptResponse {
    enum class Kind { AcceptHostKey, RejectHostKey, Text, Cancel } kind = Kind::Cancel;
    bool store = false;     // AcceptHostKey
    std::string value;      // Text
    bool remember = false;  // Text
    static PromptResponse read(const Json& v);  // throws ReadError
};

// Asks the user one question and waits for the answer, with no time limit; none when nobody is
// left to answer.
using AskUser = std::function<asio::awaitable<std::optional<PromptResponse>>(Prompt)>;

// A secret reference read back: its kind ("password", "passphrase") and what it names
// ("alice@db1", "alice@proxy1:1080 (proxy)", a key path). None for a reference of another form.
struct SecretRefParts {
    std::string kind, target;
};
std::optional<SecretRefParts> read_secret_ref(std::string_view ref);
// Why a login that asked for a secret got none, naming what was asked, never the reference:
// "the password question for `alice@db1` was cancelled".
std::string unanswered_question(std::string_view ref);

class CredentialSource : public SecretSource {
public:
    // secret(ref): the secret for a reference, or none (the user cancelled, or the reference is
    // of no known kind). May wait for the user for as long as they take; holds no lock meanwhile.

    // One keyboard-interactive question; the answer is never stored or reused.
    virtual asio::awaitable<std::optional<std::string>> ask(InteractivePrompt question) = 0;

    // report(ref, verdict): the server's verdict (SecretSource).
};

}  // namespace vrlq

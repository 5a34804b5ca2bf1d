#pragma once
// Asks the user for the secrets of one SSH session through the prompt broker, and keeps each
// answer for the rest of the session (a jump host and the target with the same user and host
// are asked once).
#include "app/prompt_broker.h"
#include "store/vault.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrlq {

struct AskedSecret {
    std::string value;
    bool remember = false;  // the user ticked "Save to the vault"
};

class SecretAsker {
public:
    explicit SecretAsker(std::shared_ptr<PromptBroker> broker) : broker_(std::move(broker)) {}

    // The answer given for `secret_ref` earlier in this session, else a password question
    // ("ask:password:user@host") or a passphrase question ("ask:passphrase:path"). None when the
    // user cancels or the reference is of another form (then nothing is asked).
    asio::awaitable<std::optional<AskedSecret>> resolve(std::string secret_ref);
    // Drops the session's answer for a reference (the server refused it), so it is asked again.
    void forget(const std::string& secret_ref);
    // One keyboard-interactive question; the answer is not kept.
    asio::awaitable<std::optional<std::string>> ask_interactive(InteractivePrompt question);

private:
    struct Kept {
        store::SecretText value;
        bool remember;
    };
    std::shared_ptr<PromptBroker> broker_;
    std::mutex mu_;  // held for one lookup or change, never across a question
    std::map<std::string, Kept> answers_;
};

}  // namespace vrlq

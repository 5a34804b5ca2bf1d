#pragma once
// Questions to the user from back-end code in the middle of connecting (host keys, passwords,
// passphrases, keyboard-interactive prompts). Each question gets a nonce "p1", "p2", …, is shown
// to the page as the event `prompt`, and waits for the page's `prompt_respond`.
#include "core/async_mutex.h"
#include "core/json.h"
#include "proto/prompts.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrlq {

// {"kind", "nonce", …fields of the question}
Json prompt_json(const Prompt& p, const std::string& nonce);
Json host_key_prompt_json(const HostKeyPrompt& p);

class PromptBroker : public std::enable_shared_from_this<PromptBroker> {
public:
    using Sink = std::function<void(const Json&)>;  // shows one question to the user
    explicit PromptBroker(Sink sink) : sink_(std::move(sink)) {}

    // Asks and waits, with no time limit; none when the answer slot was dropped.
    asio::awaitable<std::optional<PromptResponse>> ask(Prompt p);
    // Delivers an answer: true when an asker was still waiting for it.
    bool respond(const std::string& nonce, PromptResponse r);
    // Nobody is left to answer (the program's input has ended): every waiting question is
    // cancelled, and so is every later one, at once and without being shown.
    void close();

private:
    struct Slot;
    static asio::awaitable<std::optional<PromptResponse>> wait_for_answer(std::shared_ptr<Slot> slot);
    Sink sink_;
    std::mutex pending_mu_;
    std::map<std::string, std::shared_ptr<Slot>> pending_;
    bool closed_ = false;  // under pending_mu_
    std::atomic<std::uint64_t> next_{0};
};

// The state `prompts`: the broker that asks the user questions, once one exists.
struct PromptBrokerSlot {
    AsyncMutex lock;
    std::shared_ptr<PromptBroker> broker;
};

}  // namespace vrlq

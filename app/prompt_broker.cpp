// The prompt broker: questions to the user, their nonces and the answers that come back.
#include "app/prompt_broker.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

namespace vrlq {

Json host_key_prompt_json(const HostKeyPrompt& p) {
    Json j = Json::object();
    j["host"] = p.host;
    j["port"] = p.port;
    j["algorithm"] = p.algorithm;
    j["fingerprint_sha256"] = p.fingerprint_sha256;
    j["changed"] = p.changed;
    return j;
}

Json prompt_json(const Prompt& p, const std::string& nonce) {
    Json j = Json::object();
    std::visit(
        [&](auto& q) {
            using T = std::decay_t<decltype(q)>;
            if constexpr (std::is_same_v<T, prompt::HostKey>) {
                j["kind"] = "host_key";
                j["nonce"] = nonce;
                j["prompt"] = host_key_prompt_json(q.prompt);
            } else if constexpr (std::is_same_v<T, prompt::Password>) {
                j["kind"] = "password";
                j["nonce"] = nonce;
                j["username"] = q.username;
                j["host"] = q.host;
            } else if constexpr (std::is_same_v<T, prompt::Passphrase>) {
                j["kind"] = "passphrase";
                j["nonce"] = nonce;
                j["key_path"] = q.key_path;
            } else {
                // Whatever alternative is left lands here, so a kind newly added to Prompt needs
                // its own branch above.
                j["kind"] = "interactive";
                j["nonce"] = nonce;
                j["username"] = q.prompt.username;
                j["host"] = q.prompt.host;
                j["port"] = q.prompt.port;
                j["prompt"] = Json{{"name", q.prompt.name},
                                   {"instructions", q.prompt.instructions},
                                   {"prompt", q.prompt.prompt},
                                   {"echo", q.prompt.echo}};
            }
        },
        p);
    return j;
}

// Where one asker and its answer meet, shared by pending_ and the asking coroutine. mu guards
// answer and waiting; signal wakes the asker.
struct PromptBroker::Slot {
    explicit Slot(asio::any_io_executor ex) : signal(std::make_shared<PumpSignal>(ex)) {}
    std::shared_ptr<PumpSignal> signal;
    std::mutex mu;
    std::optional<PromptResponse> answer;
    bool waiting = true;
};

asio::awaitable<std::optional<PromptResponse>> PromptBroker::ask(Prompt p) {
    // fetch_add returns the old value, so the first question gets 0 + 1, "p1".
    std::string nonce = "p" + std::to_string(next_.fetch_add(1) + 1);
    auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
    {
        // Testing closed_ and registering under one lock leaves no gap: close() either finds this
        // nonce in pending_ or this call sees closed_.
        std::lock_guard lk(pending_mu_);
        if (closed_) co_return PromptResponse{};  // a cancel
        // Registered before the question is shown, so even an immediate answer finds its slot.
        pending_[nonce] = slot;
    }
    try {
        sink_(prompt_json(p, nonce));
    } catch (...) {
    }
    // The asker stops waiting when this frame goes (its connection attempt was abandoned).
    struct Leave {
        // A reference is enough: slot is declared before leave and so destroyed after it.
        Slot& s;
        ~Leave() {
            std::lock_guard lk(s.mu);
            s.waiting = false;
        }
    } leave{*slot};
    co_return co_await asio::co_spawn(slot->signal->strand(), wait_for_answer(slot), asio::use_awaitable);
}

// Runs on the slot's strand, where its signal can be awaited.
asio::awaitable<std::optional<PromptResponse>> PromptBroker::wait_for_answer(std::shared_ptr<Slot> slot) {
    for (;;) {
        {
            // The answer is looked for before each wait, so one stored before this coroutine
            // started is taken at once and a wake without one just waits again. The lock ends
            // before the co_await, since a mutex must not be held across a suspension.
            std::lock_guard lk(slot->mu);
            if (slot->answer) co_return std::move(slot->answer);
        }
        co_await slot->signal->wait_until(PumpSignal::Clock::time_point::max());
    }
}

void PromptBroker::close() {
    std::vector<std::string> waiting;
    {
        std::lock_guard lk(pending_mu_);
        closed_ = true;
        // Only the nonces are copied here: respond() locks pending_mu_ itself and erases from the
        // map, so it cannot be called inside this loop.
        for (auto& [nonce, _] : pending_) waiting.push_back(nonce);
    }
    for (auto& nonce : waiting) respond(nonce, PromptResponse{});
}

// False for a nonce that is unknown or already answered, or whose asker has left. Erasing the
// entry before delivery means a nonce is answered at most once, even when the page and close()
// race.
bool PromptBroker::respond(const std::string& nonce, PromptResponse r) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lk(pending_mu_);
        auto it = pending_.find(nonce);
        if (it == pending_.end()) return false;
        slot = std::move(it->second);
        pending_.erase(it);
    }
    {
        std::lock_guard lk(slot->mu);
        if (!slot->waiting) return false;
        slot->answer = std::move(r);
    }
    // Notified after the answer is stored and mu released, so the woken asker finds it there.
    slot->signal->notify();
    return true;
}

}  // namespace vrlq

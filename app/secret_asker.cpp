/*
 * Answers a secret reference from a map of earlier answers and asks through the broker only on a
 * miss. `resolve` looks up under the mutex, lets it go while the user types, then takes it again
 * to store the answer; `forget` removes an entry so that the next `resolve` asks again.
 * `ask_interactive` bypasses the map.
 */
#include "app/secret_asker.h"

namespace vrlq {

namespace {

// The question a reference asks: "ask:password:user@host" or "ask:passphrase:path".
std::optional<Prompt> question_for(const std::string& ref) {
    auto parts = read_secret_ref(ref);
    if (!parts) return std::nullopt;
    if (parts->kind == "passphrase") return prompt::Passphrase{parts->target};
    // Split at the first '@': "root@db1" gives "root" and "db1". Without one, the whole target is
    // the first field and the second stays empty.
    auto at = parts->target.find('@');
    if (at == std::string::npos) return prompt::Password{parts->target, ""};
    return prompt::Password{parts->target.substr(0, at), parts->target.substr(at + 1)};
}

}  // namespace

asio::awaitable<std::optional<AskedSecret>> SecretAsker::resolve(std::string secret_ref) {
    {
        std::lock_guard lk(mu_);
        auto it = answers_.find(secret_ref);
        if (it != answers_.end()) co_return AskedSecret{it->second.value.str(), it->second.remember};
    }
    auto question = question_for(secret_ref);
    if (!question) co_return std::nullopt;
    auto response = co_await broker_->ask(std::move(*question));
    if (!response || response->kind != PromptResponse::Kind::Text) co_return std::nullopt;
    AskedSecret answer{response->value, response->remember};
    store::wipe(response->value);
    {
        std::lock_guard lk(mu_);
        // Overwrites, because another `resolve` of the same reference may have stored its answer
        // while this one waited.
        answers_.insert_or_assign(secret_ref, Kept{store::SecretText(answer.value), answer.remember});
    }
    co_return answer;
}

void SecretAsker::forget(const std::string& secret_ref) {
    std::lock_guard lk(mu_);
    answers_.erase(secret_ref);
}

asio::awaitable<std::optional<std::string>> SecretAsker::ask_interactive(InteractivePrompt question) {
    // Built before the co_await: GCC 12 destroys a temporary inside a co_await expression twice.
    Prompt shown = prompt::Interactive{std::move(question)};
    auto response = co_await broker_->ask(std::move(shown));
    if (!response || response->kind != PromptResponse::Kind::Text) co_return std::nullopt;
    co_return std::move(response->value);
}

}  // namespace vrlq

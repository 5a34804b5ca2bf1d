// The vault's commands and the credential source of SSH logins.
#include "app/secrets.h"
#include "core/diagnostic.h"
#include "core/runtime.h"

namespace vrlq {

namespace {

// Another running copy may have re-keyed the vault since this one was unlocked: a key that no
// longer opens the stored verifier is dropped (the vault locks itself). Called with the `vault`
// lock and then the `db` lock held. True when the key was dropped.
bool drop_stale_key(VaultState& vault, store::Database& db) {
    if (!vault.key || store::vault_key_current(db, *vault.key)) return false;
    vault.clear();
    print_diagnostic(store::kVaultChangedElsewhere);
    return true;
}

asio::awaitable<Json> vault_status(Args& a) {
    auto db = a.db();
    auto vault = a.vault();
    bool exists = false, unlocked = false;
    {
        auto guard = co_await db->lock.lock();
        exists = store::vault_exists(db->conn);
    }
    {
        auto guard = co_await vault->lock.lock();  // the vault before the database
        if (vault->unlocked()) {
            auto db_guard = co_await db->lock.lock();
            drop_stale_key(*vault, db->conn);
        }
        unlocked = vault->unlocked();
    }
    Json reply = Json::object();
    reply["exists"] = exists;
    reply["unlocked"] = unlocked;
    co_return reply;
}

// vault_create and vault_unlock. Key derivation takes a third of a second and 64 MiB, so the
// store work (`open_store`, which derives the key) runs on the blocking pool, inside the `db`
// lock; then the key goes into the vault state. The two locks are taken one after the other.
template <store::VaultKey (*open_store)(store::Database&, std::string_view)>
asio::awaitable<Json> open_vault(Args& a) {
    auto db = a.db();
    auto vault = a.vault();
    store::SecretText master(a.text("master"));
    auto job = [&conn = db->conn, &master] { return open_store(conn, master.str()); };
    store::VaultKey key;
    {
        auto guard = co_await db->lock.lock();
        key = co_await run_blocking(a.app().runtime(), std::move(job));
    }
    auto guard = co_await vault->lock.lock();
    vault->put(std::move(key));
    co_return nullptr;
}

asio::awaitable<Json> vault_lock(Args& a) {
    auto vault = a.vault();
    auto guard = co_await vault->lock.lock();
    vault->clear();
    co_return nullptr;
}

asio::awaitable<Json> vault_list(Args& a) {
    auto db = a.db();
    auto guard = co_await db->lock.lock();
    Json reply = Json::array();
    for (const store::StoredSecret& s : store::list_secrets(db->conn))
        reply.push_back(Json{{"secret_ref", s.secret_ref}, {"updated_at", s.updated_at}});
    co_return reply;
}

asio::awaitable<Json> vault_forget(Args& a) {
    auto db = a.db();
    auto ref = a.text("secretRef");
    auto guard = co_await db->lock.lock();
    co_return store::forget_secret(db->conn, ref);
}

// A new passphrase for the vault; every secret is sealed again, all or nothing. The vault ends
// locked, to be opened with the new passphrase.
asio::awaitable<Json> vault_rekey(Args& a) {
    auto db = a.db();
    auto vault = a.vault();
    store::SecretText old_master(a.text("old"));
    store::SecretText new_master(a.text("new"));
    // Derives two keys: on the blocking pool too.
    auto job = [&conn = db->conn, &old_master, &new_master] {
        return store::rekey_vault(conn, old_master.str(), new_master.str());
    };
    std::size_t count = 0;
    {
        auto guard = co_await db->lock.lock();
        count = co_await run_blocking(a.app().runtime(), std::move(job));
    }
    auto guard = co_await vault->lock.lock();
    vault->clear();
    co_return count;
}

}  // namespace

void register_vault_commands(CommandTable& t) {
    t.add_async("vault_status", vault_status);
    t.add_async("vault_create", open_vault<store::create_vault>);
    t.add_async("vault_unlock", open_vault<store::unlock_vault>);
    t.add_async("vault_lock", vault_lock);
    t.add_async("vault_list", vault_list);
    t.add_async("vault_forget", vault_forget);
    t.add_async("vault_rekey", vault_rekey);
}

// ---- Credential source ------------------------------------------------------------------------

asio::awaitable<std::optional<store::SecretText>> AuthPrompter::read_stored(std::string secret_ref) {
    auto vault_guard = co_await vault_->lock.lock();  // the vault before the database
    if (!vault_->key) co_return std::nullopt;
    auto db_guard = co_await db_->lock.lock();
    auto value = store::read_secret(db_->conn, *vault_->key, secret_ref);
    // A stored secret that does not open may be sealed under a key another copy has since made.
    if (!value && store::secret_stored(db_->conn, secret_ref)) drop_stale_key(*vault_, db_->conn);
    co_return value;
}

asio::awaitable<void> AuthPrompter::keep_in_vault(std::string secret_ref, std::string value) {
    store::SecretText kept(std::move(value));
    auto vault_guard = co_await vault_->lock.lock();
    if (!vault_->key) co_return;  // locked meanwhile: the wish is not kept for later
    auto db_guard = co_await db_->lock.lock();
    try {
        store::store_secret_under_current_key(db_->conn, *vault_->key, secret_ref, kept.str());
    } catch (const Error& e) {
        // The login goes on; the secret will simply be asked for again next time. Under a key
        // another copy has replaced, it is refused, and this copy locks its vault.
        if (std::string_view(e.what()) == store::kVaultChangedElsewhere) {
            vault_->clear();
            print_diagnostic("`" + secret_ref + "` was not saved: " + store::kVaultChangedElsewhere);
        }
    }
}

void AuthPrompter::hand_out(const std::string& secret_ref, HandedOut h) {
    std::lock_guard lk(mu_);
    handed_out_.insert_or_assign(secret_ref, std::move(h));
}

asio::awaitable<std::optional<std::string>> AuthPrompter::secret(std::string secret_ref) {
    bool replacing = false;
    {
        std::lock_guard lk(mu_);
        replacing = stored_refused_.contains(secret_ref);
    }
    if (!replacing) {
        auto stored = co_await read_stored(secret_ref);
        if (stored) {
            hand_out(secret_ref, {true, false, store::SecretText(stored->str())});
            co_return stored->str();
        }
    }
    auto answer = co_await asker_->resolve(secret_ref);
    if (!answer) co_return std::nullopt;
    bool keep = answer->remember || remember_ || replacing;
    hand_out(secret_ref, {false, keep, store::SecretText(answer->value)});
    co_return std::move(answer->value);
}

asio::awaitable<std::optional<std::string>> AuthPrompter::ask(InteractivePrompt question) {
    auto answer = co_await asker_->ask_interactive(std::move(question));
    co_return answer;
}

asio::awaitable<AfterRefusal> AuthPrompter::report(std::string secret_ref, SecretVerdict verdict) {
    std::optional<HandedOut> given;
    {
        std::lock_guard lk(mu_);
        auto it = handed_out_.find(secret_ref);
        if (it == handed_out_.end()) co_return AfterRefusal::GiveUp;
        given.emplace(std::move(it->second));
        handed_out_.erase(it);
        if (verdict == SecretVerdict::Refused && given->from_vault) stored_refused_.insert(secret_ref);
    }
    if (verdict == SecretVerdict::Accepted) {
        if (given->keep) co_await keep_in_vault(secret_ref, given->value.str());
        co_return AfterRefusal::GiveUp;
    }
    if (given->from_vault) co_return AfterRefusal::AskUser;
    asker_->forget(secret_ref);  // a refused answer is not offered again in this session
    co_return AfterRefusal::GiveUp;
}

}  // namespace vrlq

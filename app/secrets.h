#pragma once
// The vault's commands and the credential source of SSH logins.
#include "proto/prompts.h"
#include "app/bridge/dispatcher.h"
#include "app/inventory_db.h"
#include "app/secret_asker.h"
#include "app/vault_state.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vrlq {

// vault_status, vault_create, vault_unlock, vault_lock, vault_list, vault_forget, vault_rekey.
void register_vault_commands(CommandTable& t);

// The credential source of one SSH session (see proto/prompts.h for how a login calls it):
// a secret comes from the unlocked vault, else from the user through the session's asker. An
// answer is written to the vault once the server has accepted it, when the user ticked "Save to
// the vault", the session was opened with `remember` on, or it replaces a stored secret that the
// server refused; and only while the vault is unlocked at that moment. Another running copy may
// re-key the vault meanwhile: an answer is then refused (one line on standard error naming it)
// rather than sealed under the replaced key, and this copy's vault locks itself, as it does when
// a stored secret no longer opens for that reason.
// The session opener builds one per SSH session:
//   std::make_shared<AuthPrompter>(std::make_shared<SecretAsker>(broker), states.vault, states.db,
//                                  spec.remember_secret.value_or(false))
class AuthPrompter final : public CredentialSource {
public:
    AuthPrompter(std::shared_ptr<SecretAsker> asker, std::shared_ptr<VaultState> vault,
                 std::shared_ptr<InventoryDb> db, bool remember)
        : asker_(std::move(asker)), vault_(std::move(vault)), db_(std::move(db)), remember_(remember) {}

    asio::awaitable<std::optional<std::string>> secret(std::string secret_ref) override;
    asio::awaitable<std::optional<std::string>> ask(InteractivePrompt question) override;
    asio::awaitable<AfterRefusal> report(std::string secret_ref, SecretVerdict verdict) override;

private:
    // What was last handed out for a reference, until the server's verdict comes.
    struct HandedOut {
        bool from_vault = false;
        bool keep = false;  // store it once accepted
        store::SecretText value;
    };
    asio::awaitable<std::optional<store::SecretText>> read_stored(std::string secret_ref);
    asio::awaitable<void> keep_in_vault(std::string secret_ref, std::string value);
    void hand_out(const std::string& secret_ref, HandedOut h);

    std::shared_ptr<SecretAsker> asker_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<InventoryDb> db_;
    const bool remember_;
    std::mutex mu_;  // over the two collections, never held across a wait
    std::map<std::string, HandedOut> handed_out_;
    std::set<std::string> stored_refused_;  // stored secrets the server refused in this session
};

}  // namespace vrlq

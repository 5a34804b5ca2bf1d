#pragma once
#include "core/async_mutex.h"
#include "store/vault.h"

#include <optional>

namespace vrlq {

// The state `vault`: the vault key while the vault is unlocked; created empty (locked). The key
// lives nowhere else. Used under `lock`; where `db` is needed too, `lock` is taken first.
struct VaultState {
    AsyncMutex lock;
    std::optional<store::VaultKey> key;  // wiped when replaced or cleared

    bool unlocked() const { return key.has_value(); }
    void put(store::VaultKey k) { key = std::move(k); }
    void clear() { key.reset(); }
};

}  // namespace vrlq

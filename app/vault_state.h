#pragma once
#include "core/async_mutex.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <optional>

namespace vrlq {

// The state `vault`: the vault key while the vault is unlocked; created empty (locked).
struct VaultState {
    using Key = std::array<std::uint8_t, 32>;
    AsyncMutex lock;
    std::optional<Key> key;

    void forget() {
        if (key) OPENSSL_cleanse(key->data(), key->size());
        key.reset();
    }
    ~VaultState() { forget(); }
};

}  // namespace vrlq

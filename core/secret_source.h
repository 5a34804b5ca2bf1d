#pragma once
// Where a connection gets the secret named by a reference ("ask:password:alice@db1", …): the
// vault, or the user through a prompt. The proxy client needs only this; SSH logins use the
// fuller CredentialSource (proto/prompts.h), which is one of these.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vrlq {

class SecretSource {
public:
    virtual ~SecretSource() = default;
    // The secret for a reference, or none (no answer, or a reference of no known kind).
    virtual asio::awaitable<std::optional<std::string>> secret(std::string secret_ref) = 0;
};

}  // namespace vrlq

#pragma once
// Where a connection gets the secret named by a reference ("ask:password:alice@db1", …): the
// vault, or the user through a prompt; each secret handed out is reported back with the peer's
// verdict. The proxy client needs only this; SSH logins use the fuller CredentialSource
// (proto/prompts.h), which is one of these.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vrlq {

enum class SecretVerdict { Accepted, Refused };
enum class AfterRefusal { GiveUp, AskUser };

class SecretSource {
public:
    virtual ~SecretSource() = default;
    // The secret for a reference, or none (no answer, or a reference of no known kind).
    virtual asio::awaitable<std::optional<std::string>> secret(std::string secret_ref) = 0;
    // The peer's verdict on the secret last handed out for this reference: only an accepted one
    // is kept when the user asked for that. AskUser when the refused secret came from the vault:
    // one more secret(ref) asks the user instead, and an accepted answer replaces the stored one.
    virtual asio::awaitable<AfterRefusal> report(std::string secret_ref, SecretVerdict verdict) = 0;
};

}  // namespace vrlq

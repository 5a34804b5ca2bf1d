#pragma once
// bcrypt-pbkdf, the key derivation OpenSSH uses for passphrase-protected private keys
// ("openssh-key-v1" with kdf "bcrypt"), and the Blowfish it is built on. Ours because OpenSSL's
// Blowfish has no expensive (eksblowfish) key schedule.
#include <cstdint>
#include <span>
#include <string_view>

namespace vrlq::ssh {

// Blowfish with the key schedule split into the steps eksblowfish repeats.
class Blowfish {
public:
    Blowfish();  // the initial state (pi)
    ~Blowfish();  // wipes the state: it is derived from a passphrase

    // Mixes `key` into the subkeys, then refills subkeys and S-boxes by encrypting a chain that
    // also takes in `data` (both read cyclically as big-endian words).
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
    // The same with no data: Blowfish's ordinary key schedule when run once on a fresh state.
    void expand0(std::span<const std::uint8_t> key);
    void encrypt(std::uint32_t& left, std::uint32_t& right) const;

private:
    std::uint32_t f(std::uint32_t x) const;
    std::uint32_t p_[18];
    std::uint32_t s_[4][256];
};

// Fills `out` (1 to 1024 bytes) from the passphrase and salt (neither empty) with `rounds` (at
// least 1) rounds, as OpenBSD's bcrypt_pbkdf does. Throws std::invalid_argument on inputs it
// refuses.
void bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out);

}  // namespace vrlq::ssh

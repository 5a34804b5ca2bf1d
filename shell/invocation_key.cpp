/*
 * Makes the run's key by filling 16 bytes from getrandom and encoding them as 20 characters, wipes
 * the raw bytes, and compares keys with OpenSSL's constant-time routine.
 */
#include "shell/invocation_key.h"

#include "core/error.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vrlq::shell {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 24 | std::uint32_t(bytes[i + 1]) << 16 |
                          std::uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
        char group[5];
        // Digits come out lowest first, so the group is filled from the back: the value 86 is 1 *
        // 85 + 1 and gives "00011".
        for (int k = 4; k >= 0; --k) {
            group[k] = kAlphabet[v % 85];
            v /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::string make_invocation_key() {
    std::array<std::uint8_t, 16> raw{};
    std::size_t got = 0;
    while (got < raw.size()) {
        // getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on
        // from `got`.
        ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_fast("no random bytes for the invocation key", std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    std::string key = z85_encode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

bool same_key(std::string_view a, std::string_view b) {
    // The lengths must match first, because the comparison reads a.size() bytes of both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vrlq::shell

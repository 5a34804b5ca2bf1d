#pragma once
// The X11 connection setup that an X client on the server sends first. The server only ever sees
// a fake cookie made for this session; a setup that carries it gets the local display's real
// authorisation in its place, and any other is refused before a byte reaches the X server.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vrlq::ssh {

inline constexpr std::string_view kX11AuthProtocol = "MIT-MAGIC-COOKIE-1";
inline constexpr std::size_t kX11CookieBytes = 16;

// An X authorisation (protocol name and data); the data is wiped when released.
struct X11Auth {
    std::string name;
    std::vector<std::uint8_t> data;
    X11Auth() = default;
    X11Auth(std::string n, std::vector<std::uint8_t> d) : name(std::move(n)), data(std::move(d)) {}
    X11Auth(const X11Auth&) = default;
    X11Auth& operator=(const X11Auth&) = default;
    ~X11Auth();
};

struct X11SetupCheck {
    enum class Result { NeedMore, Refused, Accepted } result = Result::NeedMore;
    std::vector<std::uint8_t> setup;  // Accepted: the setup to send the X server instead
    std::size_t consumed = 0;         // Accepted: how many input bytes the client's setup took
};
// `in` holds what the client sent so far.
X11SetupCheck check_x11_setup(std::span<const std::uint8_t> in, std::span<const std::uint8_t> fake_cookie,
                              const X11Auth& real);

// 32 lower-case hexadecimal digits for the 16 cookie bytes, as sent in the X11 request.
std::string cookie_hex(std::span<const std::uint8_t> cookie);
// The first MIT-MAGIC-COOKIE-1 line of `xauth list` output, or an empty authorisation.
X11Auth parse_xauth_list(std::string_view out);

}  // namespace vrlq::ssh

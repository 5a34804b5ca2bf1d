// What an X client on the server sends first: its connection setup, checked against the session's
// cookie and rewritten with the local display's own before anything reaches the X server.
#include "fuzz/fuzz.h"
#include "ssh/forward/x11_auth.h"

#include <vector>

using namespace vrlq::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> fake(kX11CookieBytes, 0x5A);
    static const X11Auth real(std::string(kX11AuthProtocol), std::vector<std::uint8_t>(kX11CookieBytes, 0xC3));
    std::span<const std::uint8_t> in(data, size);
    auto whole = check_x11_setup(in, fake, real);
    if (whole.result == X11SetupCheck::Result::Accepted) {
        VRLQ_FUZZ_CHECK(whole.consumed <= size);
        // What the X server gets is itself a setup that carries the real cookie, never the fake one.
        auto again = check_x11_setup(whole.setup, real.data, real);
        VRLQ_FUZZ_CHECK(again.result == X11SetupCheck::Result::Accepted && again.consumed == whole.setup.size());
        VRLQ_FUZZ_CHECK(again.setup == whole.setup);
    }
    // A prefix never decides otherwise than the whole, except by waiting for more.
    auto half = check_x11_setup(in.first(size / 2), fake, real);
    VRLQ_FUZZ_CHECK(half.result == X11SetupCheck::Result::NeedMore || half.result == whole.result);
    return 0;
}

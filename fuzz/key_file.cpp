// Key file texts as a login checks them before asking for a passphrase: UTF-8, the public half of
// an OpenSSH key (to refuse security keys), the PuTTY header rules.
#include "ssh/auth/key_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vrlq::ssh::fuzz_key_file({data, size});
    return 0;
}

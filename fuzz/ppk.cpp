// PuTTY key files as a login reads them (headers, key derivation, MAC, key blobs), with small
// Argon2 limits so each input stays quick.
#include "ssh/auth/ppk.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vrlq::ssh::fuzz_ppk({data, size});
    return 0;
}

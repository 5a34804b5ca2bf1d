// Replies of an SSH agent to the identity list and sign requests.
#include "ssh/auth/agent_client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vrlq::ssh::fuzz_agent_reply({data, size});
    return 0;
}

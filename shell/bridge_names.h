#pragma once
// Names the two halves of the bridge and the shell agree on.

#include <string_view>

namespace vrlq::shell {

// The script world of the bridge's privileged half, which page scripts cannot enter; the function
// there that takes one batch of frames (base64) from the shell.
inline constexpr const char* kBridgeWorld = "vrlq-bridge";
inline constexpr std::string_view kDeliverFunction = "__VRLQ_DELIVER__";

}  // namespace vrlq::shell

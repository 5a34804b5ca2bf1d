#pragma once
// A command's failure: one plain sentence that reaches the page unchanged.
#include <stdexcept>
#include <string>
#include <system_error>

namespace vrlq {

class Error : public std::runtime_error {
public:
    explicit Error(std::string sentence) : std::runtime_error(std::move(sentence)) {}
};

// An operating-system failure as the page shows it: "Not a directory (os error 20)".
inline std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// A broken invariant: the message goes to stderr and the process ends at once, as a fail-fast would.
[[noreturn]] void fail_fast(const std::string& what, const std::string& description);

}  // namespace vrlq

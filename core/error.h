#pragma once
// A command's failure: one plain sentence that reaches the page unchanged.
#include <stdexcept>
#include <string>

namespace vrlq {

class Error : public std::runtime_error {
public:
    explicit Error(std::string sentence) : std::runtime_error(std::move(sentence)) {}
};

// A broken invariant: the message goes to stderr and the process ends at once, as a fail-fast would.
[[noreturn]] void fail_fast(const std::string& what, const std::string& description);

}  // namespace vrlq

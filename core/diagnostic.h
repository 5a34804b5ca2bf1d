#pragma once
// The program's own lines on standard error (things the user may want to know that have no place
// in the window) all begin with the product name and a colon, and are written through here.
#include <string_view>

namespace vrlq {

inline constexpr std::string_view kDiagnosticPrefix = "Vorlantique: ";

// Writes "Vorlantique: {text}" and a line end to standard error, as one write so that lines from
// different threads do not mix.
void print_diagnostic(std::string_view text);

}  // namespace vrlq

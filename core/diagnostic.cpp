/*
 * Joins prefix, text and newline in one string first, so a single fwrite suffices.
 */
#include "core/diagnostic.h"

#include <cstdio>
#include <string>

namespace vrlq {

void print_diagnostic(std::string_view text) {
    std::string line(kDiagnosticPrefix);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vrlq

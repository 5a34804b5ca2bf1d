#pragma once
// What the fuzz targets share: the input as text, and a check that stops the run when a
// property of a reader does not hold (libFuzzer keeps the input that broke it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VRLQ_FUZZ_CHECK(cond)                                                           \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

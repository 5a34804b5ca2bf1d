// The text helpers every reader of files and terminals goes through: UTF-8 repair, white space,
// percent escapes.
#include "core/text.h"
#include "fuzz/fuzz.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz_text(data, size);
    std::string repaired = utf8_lossy(in);
    VRLQ_FUZZ_CHECK(utf8_lossy(repaired) == repaired);  // the repair is valid UTF-8
    if (repaired == in) VRLQ_FUZZ_CHECK(is_valid_utf8(in));
    VRLQ_FUZZ_CHECK(repaired.size() <= in.size() * 3);

    std::string_view trimmed = trim_space(in);
    VRLQ_FUZZ_CHECK(trimmed.size() <= in.size());
    VRLQ_FUZZ_CHECK(trimmed.empty() || in.find(trimmed) != std::string_view::npos);
    VRLQ_FUZZ_CHECK(trim_space(trimmed) == trimmed);
    for (std::string_view word : split_space(in)) {
        VRLQ_FUZZ_CHECK(!word.empty() && word.data() >= in.data() && word.data() + word.size() <= in.data() + in.size());
        VRLQ_FUZZ_CHECK(trim_space(word) == word);
    }
    VRLQ_FUZZ_CHECK(percent_decode(in).size() <= in.size());
    return 0;
}

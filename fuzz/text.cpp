// The text helpers every reader of files and terminals goes through: UTF-8 repair (also of a
// stream read in chunks, each holding back an unfinished character), white space, percent escapes.
#include "core/text.h"
#include "fuzz/fuzz.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz_text(data, size);
    std::string repaired = utf8_lossy(in);
    VRLQ_FUZZ_CHECK(utf8_lossy(repaired) == repaired);  // the repair is valid UTF-8
    if (repaired == in) VRLQ_FUZZ_CHECK(is_valid_utf8(in));
    VRLQ_FUZZ_CHECK(repaired.size() <= in.size() * 3);

    // Cut into chunks of 1 to 4 bytes, the first byte choosing; an unfinished character is held
    // for the next chunk: the result is the repair of the whole.
    std::string held, chunked;
    for (std::size_t at = 0, chunk = size ? data[0] % 4 + 1 : 1; at < in.size(); at += chunk) {
        held += in.substr(at, chunk);
        std::size_t tail = unfinished_utf8_tail(held);
        VRLQ_FUZZ_CHECK(tail <= 3 && tail <= held.size());
        chunked += utf8_lossy(std::string_view(held).substr(0, held.size() - tail));
        held.erase(0, held.size() - tail);
    }
    VRLQ_FUZZ_CHECK(chunked + utf8_lossy(held) == repaired);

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

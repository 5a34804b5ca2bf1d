#pragma once
// Text as the program reads it from files, terminals and requests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq {

// Valid UTF-8 stays; every invalid sequence becomes U+FFFD (the maximal invalid prefix counts
// as one, so a bad second byte makes the lead byte alone one replacement character).
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// How many bytes at the end of `bytes` (0 to 3) begin a character that more bytes could still
// finish: what a reader of a stream keeps for its next chunk.
std::size_t unfinished_utf8_tail(std::string_view bytes);
// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool is_valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// Text whose every character is U+0000 to U+00FF, each as the one byte of that value (how the page
// carries bytes that are not UTF-8); none when a character lies above, or the text is not UTF-8.
std::optional<std::string> latin1_bytes(std::string_view text);

// White space as Unicode defines it (ASCII blanks and controls 9 to 13, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), in UTF-8 text.
std::string_view trim_space(std::string_view text);
std::vector<std::string_view> split_space(std::string_view text);
// ASCII white space only (blank and controls 9 to 13), as configuration files and protocol
// headers define it.
bool is_ascii_space(char c);
std::string_view trim_ascii_space(std::string_view text);

// "%XX" with two hex digits becomes that byte; anything else is kept as it is.
std::string percent_decode(std::string_view text);

// Text a peer chose (a server's message or banner, a proxy's status line, a name a client sent)
// made harmless to show: invalid UTF-8, C0 and C1 controls and DEL become U+FFFD, so it can never
// drive a terminal or pass for a line of ours. With `keep_line_breaks`, LF, CR LF and tab stay.
std::string inert_text(std::string_view text, bool keep_line_breaks = false);

// How much of a value an error quotes: a bad argument of a megabyte must not come back as a
// megabyte of error.
inline constexpr std::size_t kQuotedValueChars = 200;
// The first kQuotedValueChars characters of UTF-8 text, followed by "…" when there were more.
std::string value_excerpt(std::string_view text);

// The first bidirectional control (the marks U+061C, U+200E and U+200F, the embeddings and
// overrides U+202A to U+202E, the isolates U+2066 to U+2069) in UTF-8 text, none when it holds
// none. Shown as they are, they reorder the text around them: "invoice" U+202E "fdp.exe" reads
// "invoiceexe.pdf".
std::optional<char32_t> bidi_control_in(std::string_view text);
// "U+202E": a code point as the Unicode standard writes it.
std::string code_point_text(char32_t c);

// Equal when ASCII letters are compared without regard to case (other bytes exactly).
bool ascii_iequals(std::string_view a, std::string_view b);

// A glob with "?" for one byte and "*" for any run of bytes (brackets are plain characters), as
// OpenSSH matches host patterns; the pattern covers the whole text.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace vrlq

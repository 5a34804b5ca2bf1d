#pragma once
// A notice line in a session's terminal, from whichever transport has something to tell the user.
#include "core/text.h"
#include "proto/session.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq {

// A notice line for the terminal: CR LF, the colour, the text, reset, CR LF.
enum class NoticeColour { Red = 31, Yellow = 33, Grey = 90 };

inline std::vector<std::uint8_t> notice_bytes(NoticeColour colour, std::string_view text) {
    std::string s = "\r\n\x1b[" + std::to_string(static_cast<int>(colour)) + "m";
    s.append(inert_text(text));  // notices quote peers: forwarded destinations, SOCKS names, X11 origins
    s += "\x1b[0m\r\n";
    return {s.begin(), s.end()};
}

// Hands a notice to the session's queue without waiting: while a transport opens, the pump has not
// started and the queue takes every event at once.
inline void post_notice(const EventSender& events, NoticeColour colour, std::string_view text) {
    SessionEvent ev = event::Output{notice_bytes(colour, text)};
    (void)events.try_send(ev);
}

}  // namespace vrlq

#pragma once
// Typing into a session whose server gave it no terminal: what a local terminal in cooked mode
// does for OpenSSH's client. Keys are echoed and edited here, and only finished lines (ending in
// LF, as the remote program reads them) go to the server.
#include <cstdint>
#include <string>
#include <vector>

namespace vrlq::ssh {

class CookedInput {
public:
    struct Step {
        std::string send;  // finished lines for the channel
        std::string echo;  // what the terminal shows of the typing
        bool eof = false;  // ^D on an empty line: end of input
        bool interrupt = false;  // ^C: the running command is to be interrupted (SIGINT)
    };

    Step take(const std::vector<std::uint8_t>& typed) {
        Step out;
        for (std::size_t i = 0; i < typed.size(); ++i) {
            char ch = static_cast<char>(typed[i]);
            if (ch == '\r' || ch == '\n') {
                if (ch == '\n' && last_was_cr_) {  // CR LF of a paste is one line end
                    last_was_cr_ = false;
                    continue;
                }
                out.send += line_ + "\n";
                out.echo += "\r\n";
                line_.clear();
            } else if (ch == '\x7f' || ch == '\b') {
                if (!line_.empty()) {
                    // One character, however many bytes of UTF-8 it took.
                    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
                    if (!line_.empty()) line_.pop_back();
                    out.echo += "\b \b";
                }
            } else if (ch == '\x15') {  // ^U
                for (std::size_t n = characters(line_); n > 0; --n) out.echo += "\b \b";
                line_.clear();
            } else if (ch == '\x03') {  // ^C: the line is dropped, and the command interrupted
                out.echo += "^C\r\n";
                line_.clear();
                out.interrupt = true;
            } else if (ch == '\x04') {  // ^D: the line so far, or the end of input
                if (line_.empty()) {
                    out.eof = true;
                    return out;
                }
                out.send += line_;
                line_.clear();
            } else if (ch == '\x1b') {
                break;  // a key's escape sequence (arrows, function keys): nothing to edit with
            } else if (static_cast<unsigned char>(ch) >= 0x20) {
                line_ += ch;
                out.echo += ch;
            }
            last_was_cr_ = ch == '\r';
        }
        return out;
    }

private:
    static std::size_t characters(const std::string& s) {
        std::size_t n = 0;
        for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
    }

    std::string line_;
    bool last_was_cr_ = false;
};

}  // namespace vrlq::ssh

#pragma once
// Where terminal output may be cut: a stream of output is followed byte by byte as the terminal's
// parser reads it (UTF-8 first, then escape sequences, as xterm.js does), and a boundary is a place
// where no character and no escape sequence (CSI, OSC, DCS and the other strings, or a plain ESC
// with its intermediates) is open. Output dropped between two boundaries leaves the terminal in a
// sane state: what follows is read as it would be after the dropped part. The page follows the
// same rules (ui/src/terminal/sequenceScanner.ts).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vrlq {

class SequenceScanner {
public:
    bool at_boundary() const { return state_ == State::Ground && utf8_left_ == 0; }

    // Every byte the pump sends passes here: at a boundary, the run of bytes that cannot open
    // anything (all but ESC and the bytes from 0x80) is passed over eight at a time.
    void feed(std::span<const std::uint8_t> bytes) {
        const std::uint8_t* p = bytes.data();
        const std::uint8_t* end = p + bytes.size();
        while (p < end) {
            if (at_boundary() && (p = skip_inert(p, end)) == end) return;
            step(*p++);
        }
    }

    // Feeds bytes up to the first boundary and returns how many it took: 0 when it stands at one
    // already, bytes.size() when none comes within them.
    std::size_t feed_to_boundary(std::span<const std::uint8_t> bytes) {
        std::size_t i = 0;
        while (!at_boundary() && i < bytes.size()) step(bytes[i++]);
        return i;
    }

    // Takes what belongs to what is open from the front of output that follows a cut, and returns
    // how many bytes that is: the rest of an open sequence, or the continuation bytes of an open
    // character. Output after a cut may not continue what was cut (the terminal's driver discards
    // what it holds on an interrupt), so the rest ends early, with nothing open, at a byte that
    // breaks an open character and before a line end, which no sequence carries in practice: the
    // echo of ^C and the prompt after it are never taken for the rest of a sequence.
    std::size_t rest_of_open(std::span<const std::uint8_t> bytes) {
        std::size_t i = 0;
        for (; !at_boundary() && i < bytes.size(); ++i) {
            std::uint8_t b = bytes[i];
            if (b == '\r' || b == '\n' || (state_ == State::Ground && (b & 0xc0) != 0x80)) {
                state_ = State::Ground;
                utf8_left_ = 0;
                break;
            }
            step(b);
        }
        return i;
    }

private:
    enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, Osc, String };

    // The first byte from `p` that is ESC or from 0x80 (`end` when none is): at a boundary, every
    // other byte leaves the scanner where it is.
    static const std::uint8_t* skip_inert(const std::uint8_t* p, const std::uint8_t* end) {
        constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            std::uint64_t esc = word ^ (kOnes * 0x1b);  // a zero byte where ESC was
            if ((((esc - kOnes) & ~esc) | word) & kHighs) break;
        }
        while (p < end && *p != 0x1b && *p < 0x80) ++p;
        return p;
    }

    void step(std::uint8_t b) {
        if (utf8_left_ > 0) {
            if ((b & 0xc0) == 0x80) {
                code_ = (code_ << 6) | (b & 0x3f);
                if (--utf8_left_ == 0) code_point(code_);
                return;
            }
            utf8_left_ = 0;  // a broken character: the decoder starts again at this byte
        }
        if (b >= 0xc2 && b <= 0xf4) {
            utf8_left_ = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
            code_ = b & (b >= 0xf0 ? 0x07 : b >= 0xe0 ? 0x0f : 0x1f);
            return;
        }
        if (b >= 0x80) return;  // a stray byte the decoder drops
        code_point(b);
    }

    void code_point(std::uint32_t c) {
        // Anywhere: ESC starts a sequence (ending an open string), CAN and SUB cancel one, and the
        // 8-bit controls act as their 7-bit forms.
        if (c == 0x1b) return void(state_ = State::Escape);
        if (c == 0x18 || c == 0x1a) return void(state_ = State::Ground);
        if (c >= 0x80 && c <= 0x9f) {
            state_ = c == 0x9b ? State::Csi : c == 0x9d ? State::Osc
                   : (c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f) ? State::String : State::Ground;
            return;
        }
        switch (state_) {
            case State::Ground:
                return;
            case State::Escape:
                if (c < 0x20 || c == 0x7f) return;  // a control inside a sequence is carried out, DEL ignored
                if (c == '[') state_ = State::Csi;
                else if (c == ']') state_ = State::Osc;
                else if (c == 'P' || c == 'X' || c == '^' || c == '_') state_ = State::String;
                else if (c <= 0x2f) state_ = State::EscapeIntermediate;
                else state_ = State::Ground;
                return;
            case State::EscapeIntermediate:
                if (c <= 0x2f || c == 0x7f) return;
                state_ = State::Ground;
                return;
            case State::Csi:
                if (c >= 0x40 && c != 0x7f) state_ = State::Ground;  // the final byte, or a character that breaks it
                return;
            case State::Osc:
                if (c == 0x07) state_ = State::Ground;
                return;
            case State::String:  // ends only with ST (ESC \), CAN or SUB
                return;
        }
    }

    State state_ = State::Ground;
    std::uint8_t utf8_left_ = 0;
    std::uint32_t code_ = 0;
};

}  // namespace vrlq

/*
 * Creates a session's log file and appends output to it chunk by chunk, with the mode chosen at
 * creation deciding the form. SessionLog::open finds a free name, writes the header line of a
 * recording and starts its clock, so it comes before any write. Each write then passes the bytes
 * on raw, strips them through PrintableFilter, or turns them into a timed JSON line by way of
 * write_event and json_string. The descriptor doubles as the open flag: the first failed write
 * sets it to -1, and later writes do nothing.
 */
#include "proto/session_log.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/user_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vrlq {

// The match is exact and case-sensitive, so "All" gives no value, and neither do the log_mode
// setting's "none" and "ssh-packets".
std::optional<LogMode> log_mode_from_word(std::string_view word) {
    if (word == "printable") return LogMode::Printable;
    if (word == "all") return LogMode::All;
    if (word == "asciicast" || word == "recording") return LogMode::Asciicast;
    return std::nullopt;
}

std::string log_file_name(std::string_view name, std::uint64_t seconds) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        out += keep ? static_cast<char>(c) : '_';
        // One underscore per character: skip the continuation bytes of a UTF-8 sequence.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += len;
    }
    return out + "-" + std::to_string(seconds) + ".log";
}

std::string json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed;
        // UTF-8 text then passes through unchanged.
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) (out += "\\u00") += {kHex[b >> 4], kHex[b & 15]};
                else out += c;
        }
    }
    return out + '"';
}

std::string asciicast_header(std::uint16_t width, std::uint16_t height, std::uint64_t timestamp, std::string_view title) {
    return "{\"version\": 2, \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
           ", \"timestamp\": " + std::to_string(timestamp) + ", \"title\": " + json_string(title) +
           ", \"env\": {\"TERM\": \"xterm-256color\"}}\n";
}

// Works as a state machine over single bytes. ESC [ 3 1 m r e d yields "red", also when the chunk
// ends after the 3, because state_ and n_ carry over. Bytes from 0x80 up are kept in Text, so
// UTF-8 survives.
std::string PrintableFilter::feed(std::span<const std::uint8_t> chunk) {
    constexpr unsigned kLimit = 129;  // a sequence that never ends gives up at this byte after ESC
    std::string kept;
    for (std::uint8_t b : chunk) {
        switch (state_) {
            case State::Text:
                if (b == '\t' || b == '\n' || b == '\r') kept += static_cast<char>(b);
                else if (b == 0x1b) { state_ = State::Escape; n_ = 0; }
                else if (b < 0x20 || b == 0x7f) {}
                else kept += static_cast<char>(b);
                break;
            case State::Escape:
                // The byte after ESC counts as the first. When it is neither [ nor ], it is
                // dropped and ends the sequence, as in ESC 7.
                n_ = 1;
                state_ = b == '[' ? State::ControlSequence : b == ']' ? State::Osc : State::Text;
                break;
            case State::ControlSequence:
                ++n_;
                // A byte from @ to ~ ends the sequence and is dropped with it; parameters such as
                // digits and semicolons lie below that range.
                if ((b >= 0x40 && b <= 0x7e) || n_ >= kLimit) state_ = State::Text;
                break;
            case State::Osc:
                ++n_;
                if (b == 0x07) state_ = State::Text;
                else if (b == 0x1b) state_ = State::OscEscape;
                else if (n_ > kLimit - 1) state_ = State::Text;
                break;
            case State::OscEscape:
                state_ = b == '\\' ? State::Text : State::Osc;
                break;
        }
    }
    return kept;
}

SessionLog SessionLog::open(const std::filesystem::path& dir, LogMode mode, const std::string& host, std::uint16_t cols,
                            std::uint16_t rows) {
    std::error_code ec;
    create_private_directories(dir, ec);
    if (ec) throw std::runtime_error(dir.string() + ": " + ec.message());
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 rather than a negative count wrapped into a huge unsigned
    // one.
    auto secs = now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::filesystem::path base = log_file_name(host, secs);
    // Takes off only the final ".log", so the dots of a host name stay and the counter and the
    // mode's own extension can follow.
    std::string stem = base.stem().string();
    std::string ext = mode == LogMode::Asciicast ? ".cast" : ".log";
    // Exclusive creation: two sessions in the same second get separate files.
    for (int n = 1;; ++n) {
        auto path = dir / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        // Only a taken name leads to another try, up to suffix -10000; other errors end the search
        // at once.
        if (fd < 0 && errno == EEXIST && n < 10000) continue;
        if (fd < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
        // Owns the descriptor from here on, so a throw below closes it through the destructor.
        SessionLog log(fd, path, mode);
        if (mode == LogMode::Asciicast) {
            std::string header = asciicast_header(cols, rows, secs, host);
            if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
                throw std::runtime_error(path.string() + ": could not write the header");
            // Event times count from here, after the header is on file.
            log.start_ = std::chrono::steady_clock::now();
        }
        return log;
    }
}

// Leaves -1 behind, so the destructor of the moved-from log neither writes nor closes the
// descriptor now owned here.
SessionLog::SessionLog(SessionLog&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      mode_(o.mode_),
      start_(o.start_),
      filter_(o.filter_),
      unfinished_(std::move(o.unfinished_)) {}

SessionLog::~SessionLog() {
    if (fd_ < 0) return;
    // The session ended inside a character: what came of it is shown as one replacement character.
    if (!unfinished_.empty()) write_event(unfinished_);
    ::close(fd_);
}

int SessionLog::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that takes nothing would otherwise repeat forever, so it is reported as a full
        // disk.
        if (n == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int SessionLog::write_event(std::string_view text) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    // Whole seconds and the remainder are converted apart: 1500000000 ns becomes 1 + 0.5 and
    // prints as 1.500000.
    double secs = static_cast<double>(elapsed.count() / 1000000000) +
                  static_cast<double>(elapsed.count() % 1000000000) / 1e9;
    char t[48];
    std::snprintf(t, sizeof t, "%.6f", secs);
    return write_all("[" + std::string(t) + ", \"o\", " + json_string(utf8_lossy(text)) + "]\n");
}

std::optional<std::string> SessionLog::write(std::span<const std::uint8_t> chunk) {
    if (fd_ < 0) return std::nullopt;
    // Where this chunk starts: a recording line cut short is taken back to here.
    off_t start = mode_ == LogMode::Asciicast ? ::lseek(fd_, 0, SEEK_END) : 0;
    int err = 0;
    switch (mode_) {
        case LogMode::All:
            err = write_all({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
            break;
        case LogMode::Printable: {
            std::string kept = filter_.feed(chunk);
            if (!kept.empty()) err = write_all(kept);
            break;
        }
        case LogMode::Asciicast: {
            // A character cut off at the end of the chunk waits for the rest in the next one.
            std::string text = std::exchange(unfinished_, {});
            text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            // If the chunk ends in E2 82, the first two bytes of "€", both are held back and join
            // the AC that opens the next chunk.
            unfinished_ = text.substr(text.size() - unfinished_utf8_tail(text));
            text.resize(text.size() - unfinished_.size());
            // Nothing but part of a character has come so far, so no line is written yet.
            if (text.empty()) break;
            err = write_event(text);
            // The error is already saved in err, so a failing ftruncate cannot change the reason
            // reported. A start of -1 means the end of the file could not be found, and nothing is
            // cut.
            if (err && start >= 0 && ::ftruncate(fd_, start) != 0) {
                // The cut-short line stays; a player skips a line it cannot read.
            }
            break;
        }
    }
    if (!err) return std::nullopt;
    ::close(std::exchange(fd_, -1));
    return "logging stopped: cannot write `" + utf8_lossy(path_.native()) + "`: " + os_error_text(err);
}

}  // namespace vrlq

#pragma once
// The optional log of a session: a readable transcript, the raw bytes, or an asciicast v2
// recording. Written by the session's output pump, one chunk at a time, straight to the file; a
// recording holds back a character split between chunks until its last byte has come.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrlq {

enum class LogMode { Printable, All, Asciicast };

// "printable", "all", "asciicast"/"recording"; any other word means no log.
std::optional<LogMode> log_mode_from_word(std::string_view word);
// "<name>-<seconds>.log" with every character but ASCII letters, digits, '.' and '-' as '_'.
std::string log_file_name(std::string_view name, std::uint64_t seconds);
// `text` as a JSON string literal as recordings write it: \" \\ \t \n \r, every other control
// character as \u00xx (backspace is \u0008, not \b), everything else as it is.
std::string json_string(std::string_view text);
std::string asciicast_header(std::uint16_t width, std::uint16_t height, std::uint64_t timestamp, std::string_view title);

// Drops escape sequences and control characters other than TAB, LF and CR; keeps its state
// between chunks.
class PrintableFilter {
public:
    std::string feed(std::span<const std::uint8_t> chunk);

private:
    enum class State { Text, Escape, ControlSequence, Osc, OscEscape } state_ = State::Text;
    unsigned n_ = 0;
};

class SessionLog {
public:
    // Creates a new file in `dir` (made when missing) named for `host` and the current time; never
    // continues an existing file: a name already taken gets "-2", "-3", … before its extension.
    // Throws std::runtime_error with the reason.
    static SessionLog open(const std::filesystem::path& dir, LogMode mode, const std::string& host, std::uint16_t cols,
                           std::uint16_t rows);
    SessionLog(SessionLog&& o) noexcept;
    SessionLog& operator=(SessionLog&&) = delete;
    ~SessionLog();

    // Writes one chunk at once. The first write that fails (disk full, file too large, file
    // system gone read-only) closes the log and returns the one sentence that says so; what was
    // written before stays in the file, and a recording keeps only whole lines.
    std::optional<std::string> write(std::span<const std::uint8_t> chunk);
    bool is_open() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    SessionLog(int fd, std::filesystem::path path, LogMode mode) : fd_(fd), path_(std::move(path)), mode_(mode) {}
    // 0 when every byte was written, else the errno of the failure.
    int write_all(std::string_view bytes);
    // One recording line: the time since the start, "o" and the text (invalid UTF-8 as U+FFFD).
    int write_event(std::string_view text);

    int fd_ = -1;
    std::filesystem::path path_;
    LogMode mode_;
    std::chrono::steady_clock::time_point start_{};
    PrintableFilter filter_;
    std::string unfinished_;  // a recording's character cut off at the end of the last chunk
};

}  // namespace vrlq

#include "shell/outbox.h"

#include <array>
#include <cstring>

namespace vrlq::shell {

namespace {

// Encoded straight from the payload: the head is a multiple of 3 bytes long, so head and payload
// encode apart, and only the payload's last partial group is copied to be padded with zeros.
std::string frame(std::uint8_t kind, std::uint32_t id, const void* data, std::size_t size) {
    std::array<std::uint8_t, 9> head{kind};
    auto put32 = [&head](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) head[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(1, id);
    put32(5, static_cast<std::uint32_t>(size));
    std::span payload(static_cast<const std::uint8_t*>(data), size);
    std::size_t whole = size - size % 3;
    std::string out(base64_size(head.size() + size), '\0');
    char* at = out.data();
    base64_encode_to(head, at);  // each NUL the encoder adds is written over, or is the string's own
    at += base64_size(head.size());
    base64_encode_to(payload.first(whole), at);
    at += base64_size(whole);
    if (whole < size) {
        std::array<std::uint8_t, 3> last{};
        std::memcpy(last.data(), payload.data() + whole, size - whole);
        base64_encode_to(last, at);
    }
    return out;
}

}  // namespace

void Outbox::push_message(const Json& message) {
    std::string text = json_text(message);
    push_text(text);
}

void Outbox::push_text(std::string_view message) { push(frame(0, 0, message.data(), message.size())); }

void Outbox::push_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    push(frame(1, channel, bytes.data(), bytes.size()));
}

void Outbox::push(std::string f) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        frames_.push_back(std::move(f));
        if (!wake_outstanding_) wake = wake_outstanding_ = true;
    }
    if (wake) wake_();
}

std::string Outbox::take(std::size_t max_bytes) {
    std::lock_guard lk(mu_);
    wake_outstanding_ = false;
    std::string out;
    if (frames_.empty()) return out;
    if (frames_.size() == 1 || frames_.front().size() >= max_bytes) {
        out = std::move(frames_.front());
        frames_.pop_front();
        return out;
    }
    std::size_t total = 0, n = 0;
    for (const auto& f : frames_) {
        if (n > 0 && total + f.size() > max_bytes) break;
        total += f.size();
        ++n;
    }
    out.reserve(total);
    for (std::size_t i = 0; i < n; ++i) {
        out += frames_.front();
        frames_.pop_front();
    }
    return out;
}

}  // namespace vrlq::shell

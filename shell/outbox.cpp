#include "shell/outbox.h"

#include <cstring>

namespace vrlq::shell {

namespace {

std::string frame(std::uint8_t kind, std::uint32_t id, const void* data, std::size_t size) {
    std::string f(9 + size + (3 - size % 3) % 3, '\0');
    auto put32 = [&f](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = static_cast<char>(kind);
    put32(1, id);
    put32(5, static_cast<std::uint32_t>(size));
    if (size) std::memcpy(f.data() + 9, data, size);
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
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

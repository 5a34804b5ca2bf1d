#pragma once
// Everything the back end sends to the page (answers, events, byte-channel data), kept in one
// queue in the order it was sent, from any thread. The window hands it to the page in batches.
//
// Frame layout, read by the bridge script: kind (1 byte: 0 = JSON message, 1 = channel data),
// channel id (u32, little-endian; 0 for a message), payload length (u32, little-endian), payload,
// zero bytes up to a multiple of 3. Each frame is queued as base64, encoded on the thread that
// sends it; being a multiple of 3 bytes long, frames join into one base64 text without padding.
#include "core/json.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace vrlq::shell {

class Outbox {
public:
    // `wake` is called, from the pushing thread, when the queue gains data and no wake is
    // outstanding; the owner answers by calling take() on its own thread.
    explicit Outbox(std::function<void()> wake) : wake_(std::move(wake)) {}

    void push_message(const Json& message);
    // A message already written as JSON text.
    void push_text(std::string_view message);
    void push_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes);

    // Whole frames in base64, oldest first, about `max_bytes` of text at most (always at least one
    // frame when any is queued); empty when nothing is queued. Clears the outstanding wake.
    std::string take(std::size_t max_bytes);

private:
    void push(std::string frame);

    std::function<void()> wake_;
    std::mutex mu_;
    std::deque<std::string> frames_;
    bool wake_outstanding_ = false;
};

}  // namespace vrlq::shell

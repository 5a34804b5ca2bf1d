/*
 * Keeps channel bytes and events in memory under one mutex and wakes waiters after an addition, so
 * a test can wait on `cv` for output that arrives from other threads.
 */
#pragma once
// A host with no page behind it that keeps what the back end sends, for in-process tests.
#include "app/host.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vrlq::test {

class RecordingHost final : public Host {
public:
    void send_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes) override {
        std::lock_guard lk(mu);
        channels[channel].insert(channels[channel].end(), bytes.begin(), bytes.end());
        cv.notify_all();
    }
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lk(mu);
        events.push_back({std::string(event), std::move(payload)});
        cv.notify_all();
    }
    std::optional<std::string> flash_window() override { return std::nullopt; }
    void request_exit(int code) override { exit_code = code; }

    std::mutex mu;
    std::condition_variable cv;
    // Successive sends to a channel run together here, so the bounds between messages are not
    // kept.
    std::map<std::uint32_t, std::vector<std::uint8_t>> channels;
    std::vector<std::pair<std::string, Json>> events;
    std::optional<int> exit_code;
};

}  // namespace vrlq::test

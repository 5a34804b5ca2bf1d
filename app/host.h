#pragma once
// What the back end needs from whatever shows the page: the GTK window shell, or the headless
// bridge host. Every member may be called from any thread; the implementation marshals to its
// own thread and keeps, per channel and for events, the order of the calls.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq {

class Host {
public:
    virtual ~Host() = default;
    // One message on a byte channel that the page created. The bytes stay the caller's (the output
    // pump fills the same buffer again): whatever outlives the call is copied.
    virtual void send_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes) = 0;
    // A named event to the page.
    virtual void emit(std::string_view event, Json payload) = 0;
    // Asks for the user's attention on the main window; an error text when that is impossible.
    virtual std::optional<std::string> flash_window() = 0;
    // Ends the program in an orderly way with this exit status.
    virtual void request_exit(int code) = 0;
};

// The sending end of one byte channel, as a command receives it.
class ByteChannel {
public:
    ByteChannel() = default;
    ByteChannel(Host* host, std::uint32_t id) : host_(host), id_(id) {}
    void send(std::span<const std::uint8_t> bytes) const { host_->send_channel(id_, bytes); }
    std::uint32_t id() const { return id_; }

private:
    Host* host_ = nullptr;
    std::uint32_t id_ = 0;
};

}  // namespace vrlq

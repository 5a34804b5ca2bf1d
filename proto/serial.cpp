#include "proto/serial.h"

#include "core/async_mutex.h"
#include "proto/descriptor_write.h"
#include "proto/notice.h"
#include "proto/serial_speed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr const char* kNoDsrDtrFlow = "[serial] this system has no DSR/DTR flow control \u2014 the line runs without flow control";

std::string error_text(int err) { return std::strerror(err); }

struct Speed {
    std::uint32_t baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

bool apply_serial_settings(termios& t, const SerialSettings& line) {
    const Speed* speed = nullptr;
    for (auto& s : kSpeeds)
        if (s.baud == line.baud) speed = &s;
    cfmakeraw(&t);
    if (speed) {
        cfsetispeed(&t, speed->code);
        cfsetospeed(&t, speed->code);
    }
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (line.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (line.parity == "odd") t.c_cflag |= PARENB | PARODD;
    if (line.parity == "even") t.c_cflag |= PARENB;
    // Sticky parity: the parity bit is always 1 (mark) or always 0 (space).
    if (line.parity == "mark") t.c_cflag |= PARENB | CMSPAR | PARODD;
    if (line.parity == "space") t.c_cflag |= PARENB | CMSPAR;
    if (line.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (line.flow_control == "xon-xoff") t.c_iflag |= IXON | IXOFF;
    if (line.flow_control == "rts-cts") t.c_cflag |= CRTSCTS;
    t.c_cc[VSTART] = 17;  // XON
    t.c_cc[VSTOP] = 19;   // XOFF
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return speed != nullptr;
}

namespace {

// DTR is held low, and RTS too unless the line uses RTS/CTS. A pseudo terminal has neither, so
// its errors are ignored (as every other port's: the line works without).
void set_modem_lines(int fd, const SerialSettings& line) {
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &dtr);
    (void)ioctl(fd, line.flow_control == "rts-cts" ? TIOCMBIS : TIOCMBIC, &rts);
}

// The session's shared part: its state and the eventfd that tells the reader and a waiting
// write that the session is closed.
struct SerialShared {
    ConnectionStateCell state;
    int stop = -1;
    ~SerialShared() {
        if (stop >= 0) ::close(stop);
    }
    void signal_stop() {
        std::uint64_t one = 1;
        (void)!::write(stop, &one, sizeof one);
    }
};

// Reads the port until it hangs up, fails or the session closes. It serves this one port, so it
// may wait for room in the session's queue. A port that hung up reads as end of file, and ends
// the session instead of being read again.
void read_serial_port(int fd, std::shared_ptr<SerialShared> shared, EventSender events) {
    std::vector<std::uint8_t> buf(kReadChunk);
    std::string reason;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {shared->stop, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            reason = error_text(errno);
            break;
        }
        if (p[1].revents) break;  // closed: the close reports the end
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            if (!events.send(event::Output{{buf.begin(), buf.begin() + n}})) break;  // the pump is gone
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        reason = n == 0 ? "the port hung up" : error_text(errno);
        break;
    }
    ::close(fd);
    if (!reason.empty()) end_session_blocking(shared->state, events, {reason, std::nullopt, false});
}

class SerialSession final : public SessionBackend {
public:
    SerialSession(Runtime& rt, int port, std::shared_ptr<SerialShared> shared, EventSender events)
        : port_(port), shared_(std::move(shared)), events_(std::move(events)), room_(rt.executor()),
          stopped_(rt.executor()) {
        room_.assign(::fcntl(port_, F_DUPFD_CLOEXEC, 0));
        stopped_.assign(::fcntl(shared_->stop, F_DUPFD_CLOEXEC, 0));
    }
    ~SerialSession() override { ::close(port_); }

    // Bytes go out unchanged. When the line is full (flow control holding it), the write waits on
    // the runtime for room or for the close, holding no thread.
    asio::awaitable<void> write(std::vector<std::uint8_t> data) override {
        if (shared_->state.ended()) throw SessionError::closed();
        auto turn = co_await writer_.lock();
        co_await write_when_room(port_, room_, stopped_, data);
    }

    asio::awaitable<void> resize(std::uint16_t, std::uint16_t) override { co_return; }  // a line has no size

    asio::awaitable<void> close() override {
        co_await close_backend(shared_->state, events_, [this](bool ended_here) {
            if (!ended_here) return;
            // The port is free for another session at once, while the reader lets go of its handle.
            ::flock(port_, LOCK_UN);
            shared_->signal_stop();  // also ends a write waiting for room
        });
    }

    ConnectionState state() override { return shared_->state.load(); }

private:
    int port_;
    std::shared_ptr<SerialShared> shared_;
    EventSender events_;
    asio::posix::stream_descriptor room_;     // the port, watched for room to write
    asio::posix::stream_descriptor stopped_;  // the stop eventfd, readable once closed
    AsyncMutex writer_;
};

std::shared_ptr<SessionBackend> open_blocking(Runtime& rt, const LaunchSpec& l, const SerialSettings& line,
                                              EventSender events) {
    events.send(event::Connecting{});  // the pump has not started: the queue takes it at once
    int port = open_serial_line(l.host, serial_device_path(l.host), line);
    auto shared = std::make_shared<SerialShared>();
    int reader = -1;
    std::shared_ptr<SerialSession> session;
    auto fail = [&](int err) {
        if (reader >= 0) ::close(reader);
        if (!session) ::close(port);
        throw SessionError::connect(l.host + ": " + error_text(err));
    };
    shared->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->stop < 0) fail(errno);
    reader = ::fcntl(port, F_DUPFD_CLOEXEC, 0);
    if (reader < 0) fail(errno);
    try {
        session = std::make_shared<SerialSession>(rt, port, shared, events);
    } catch (const std::system_error& e) {
        fail(e.code().value());
    }
    shared->state.advance(ConnectionState::Open);
    events.send(event::Opened{l.cols, l.rows});
    if (line.flow_control == "dsr-dtr") events.send(event::Output{notice_bytes(NoticeColour::Yellow, kNoDsrDtrFlow)});
    try {
        std::thread(read_serial_port, reader, shared, events).detach();
    } catch (const std::system_error& e) {
        fail(e.code().value());
    }
    return session;
}

}  // namespace

SerialSettings serial_settings(const ResolvedProfile& s) {
    SerialSettings line;
    line.parity = s.serial_parity;
    line.flow_control = s.serial_flow_control;
    line.baud = s.serial_baud;
    line.data_bits = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.serial_data_bits, 8));
    line.stop_bits = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.serial_stop_bits, 2));
    return line;
}

std::string serial_device_path(const std::string& port) {
    if (!port.empty() && port[0] == '/') return port;
    return "/dev/" + port;
}

int open_serial_line(const std::string& port, const std::string& path, const SerialSettings& line) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        throw SessionError::connect(port + ": " + error_text(err));
    };
    if (fd < 0) fail(errno);
    // Another session or program holds the port: say so as the system does for a busy device.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail(errno == EWOULDBLOCK ? EBUSY : errno);
    termios t{};
    if (tcgetattr(fd, &t) != 0) fail(errno);
    bool speed_set = apply_serial_settings(t, line);
    if (line.baud == 0) {  // B0 is no speed: it hangs the line up
        ::close(fd);
        throw SessionError::connect(port + ": " + std::to_string(line.baud) + " bits per second is not a speed of this system");
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) fail(errno);
    if (!speed_set && !set_any_line_speed(fd, line.baud)) fail(errno);
    set_modem_lines(fd, line);
    return fd;
}

asio::awaitable<std::shared_ptr<SessionBackend>> open_serial_session(TransportOpen& open) {
    // Opening a device can block (a modem line, a driver); keep it off the runtime's workers.
    auto job = [&rt = open.runtime, &l = open.launch, line = serial_settings(open.settings), events = open.events] {
        return open_blocking(rt, l, line, events);
    };
    co_return co_await on_pool(open.runtime.blocking_pool(), std::move(job));
}

}  // namespace vrlq

// Serial sessions over a socat pseudo-terminal pair, through the real bridge host: the line as
// the settings describe it, bytes both ways, the exclusive open, and a pair that dies.
#include "proto/serial.h"
#include "proto/serial_ports.h"
#include "proto/serial_speed.h"
#include "tests/support/bridge_process.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

using Clock = std::chrono::steady_clock;

// Throws on timeout instead of recording a failure, so the caller unwinds at once and its later
// steps don't run on a condition that never came true. The condition is tested before the clock,
// so one that already holds returns without a sleep.
template <class Pred>
void wait_until(Pred done, const std::string& what) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a condition, with a deadline
    }
}

// Two pseudo terminals joined by socat: what is written to one is read from the other.
class SocatPair {
public:
    // socat makes the two links itself some time after it starts, so the constructor returns once
    // both paths exist; an open any earlier could fail with a missing file. The links live in dir,
    // so declare the TempDir before the pair.
    explicit SocatPair(const TempDir& dir)
        : a((dir / "a").string()), b((dir / "b").string()),
          socat_({program_path("socat"), "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, dir / "socat.log") {
        wait_until([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); }, "socat's terminals");
    }
    // socat holds the master sides of both terminals, so its death hangs up whoever still has a or
    // b open.
    void kill() { socat_.kill_now(); }
    const std::string a, b;

private:
    // Must stay below a and b: members are initialised in declaration order, and the arguments
    // built for this one read both paths.
    Child socat_;
};

// Linux keeps one directory per live thread under /proc/<pid>/task. The count is a snapshot, so
// tests poll it when a thread is about to start or end.
std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) n += e.exists();
    return n;
}

// Reads exactly n bytes from fd, with a deadline.
std::string read_exact(int fd, std::size_t n) {
    // On a timeout or a poll error the bytes read so far are returned, so the caller's comparison
    // fails and shows what did arrive.
    std::string out;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (out.size() < n) {
        // poll waits at most 100 ms so that the deadline is looked at again. A poll that times out
        // still falls through to read, so fd must be non-blocking; the read then returns -1 and
        // the loop goes round.
        pollfd p{fd, POLLIN, 0};
        if (Clock::now() > deadline || poll(&p, 1, 100) < 0) break;
        char buf[256];
        // Capped at what is still missing, so bytes after the first n stay in the terminal for the
        // next call.
        ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace

TEST(SerialSession, CarriesBytesBothWaysOnTheConfiguredLineAndEndsWhenThePortHangsUp) {
    TempDir dir;
    SocatPair pair(dir);
    BridgeProcess bridge;
    Json spec = saved_host_session(bridge, "serial", pair.a, 0,
                                   {{"serial_baud", 9600}, {"serial_stop_bits", 2}, {"serial_flow_control", "xon-xoff"}});
    // Baseline for the two thread checks at the end; it has to be taken before the session opens
    // and adds its reader.
    std::size_t idle_threads = thread_count(bridge.pid());  // the runtime is up by now
    ASSERT_EQ(bridge.call("session_open", open_args(spec, 1)), Json({{"ok", "s1"}}));
    bridge.wait_event("session_state", state_of("s1", "open"));

    // The line as set, read back through a handle of our own.
    int look = ::open(pair.a.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // This plain open has to succeed while the session holds the port, although a second session
    // on the same port is refused further down.
    ASSERT_GE(look, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(look, &t), 0);
    ::close(look);
    // (A pseudo terminal keeps 8 data bits and no parity whatever is asked: see SerialLine below.)
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // CSTOPB set means two stop bits, and IXON below is the output half of xon-xoff.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO)) << "raw: bytes pass unchanged";

    int far = ::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    // The length is given because the text holds a NUL, which would otherwise end it: 7 characters
    // of "login: " plus FF, NUL, CR and LF make 11. A line that isn't raw could change several of
    // these.
    std::string from_device("login: \xFF\0\r\n", 11);
    ASSERT_EQ(::write(far, from_device.data(), from_device.size()), static_cast<ssize_t>(from_device.size()));
    EXPECT_EQ(bridge.wait_channel_bytes(1, from_device.size()), from_device);
    std::string typed("root\r\0\x1B[A", 9);
    bridge.call("session_write", {{"id", "s1"}, {"data", typed}});
    EXPECT_EQ(read_exact(far, typed.size()), typed);
    // A serial line has no window size, yet the call must still succeed with a null result.
    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 100}, {"rows", 30}}), Json({{"ok", nullptr}}));

    // The port is ours alone while the session lasts.
    EXPECT_EQ(bridge.call("session_open", open_args(quick_spec("serial", pair.a, 0), 2)),
              Json({{"err", "connection failed: " + pair.a + ": Device or resource busy"}}));

    // The pair dies: the session ends, and its reader goes instead of spinning on a hung-up port.
    wait_until([&] { return thread_count(bridge.pid()) == idle_threads + 1; }, "the reader thread");
    ::close(far);
    pair.kill();
    bridge.wait_event("session_state", state_of("s1", "closed"));
    // The count was seen at idle_threads + 1 just before the kill, so falling back to idle_threads
    // shows that the reader ended, not that it had yet to start.
    wait_until([&] { return thread_count(bridge.pid()) == idle_threads; }, "the reader to end");
    // The id is still known after the hang-up: a write gets this error until session_close is
    // called.
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "session is closed"}}));
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

// Mark and space parity are sticky parity (CMSPAR); DSR/DTR flow control has no termios form, so
// the tab says once, in yellow, that the line runs without flow control, and bytes still pass.
TEST(SerialSession, StickyParityAndAFlowControlThisSystemLacks) {
    const std::string notice =
        "\r\n\x1b[33m[serial] this system has no DSR/DTR flow control \u2014 the line runs without flow control\x1b[0m\r\n";
    // PARODD together with CMSPAR is mark parity, CMSPAR alone is space and PARODD alone is odd,
    // so the three rows tell the kinds apart without PARENB.
    struct Case {
        const char* parity;
        const char* flow;
        tcflag_t cflag;  // of PARODD, CMSPAR, CRTSCTS (a pseudo terminal drops PARENB whatever is asked)
        bool noticed;
    } cases[] = {
        {"mark", "dsr-dtr", PARODD | CMSPAR, true},
        {"space", "none", CMSPAR, false},
        {"odd", "rts-cts", PARODD | CRTSCTS, false},
    };
    TempDir dir;
    SocatPair pair(dir);
    BridgeProcess bridge;
    // The far end stays open across all the cases, while the near end is opened and closed by a
    // new session in each.
    int far = ::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    std::uint32_t n = 0;
    for (const Case& c : cases) {
        // One counter gives both the expected session id and the channel, so the first case is s1
        // on channel 1.
        std::string id = "s" + std::to_string(++n);
        Json spec = saved_host_session(bridge, "serial", pair.a, 0,
                                       {{"serial_parity", c.parity}, {"serial_flow_control", c.flow}});
        ASSERT_EQ(bridge.call("session_open", open_args(spec, n)), Json({{"ok", id}})) << c.parity;
        int look = ::open(pair.a.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(look, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(look, &t), 0);
        ::close(look);
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CRTSCTS), c.cflag) << c.parity;

        ASSERT_EQ(::write(far, "ready\r\n", 7), 7);
        // The whole text is compared, so the notice must come exactly once and before the first
        // device bytes, and must be absent in the other two cases.
        EXPECT_EQ(wait_for_text(bridge, n, "ready\r\n"), (c.noticed ? notice : "") + "ready\r\n") << c.parity;
        bridge.call("session_write", {{"id", id}, {"data", "typed"}});
        EXPECT_EQ(read_exact(far, 5), "typed") << c.parity;
        // The next case opens the same port, which one session holds at a time, so this close has
        // to succeed first.
        EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));
    }
    ::close(far);
    EXPECT_EQ(bridge.finish(), 0);
}

// Nothing waits between a close and the next open, so the reply to session_close must mean that
// the port is already released.
TEST(SerialSession, AClosedPortCanBeOpenedAgainAtOnce) {
    TempDir dir;
    SocatPair pair(dir);
    BridgeProcess bridge;
    for (int round = 1; round <= 3; ++round) {
        std::string id = "s" + std::to_string(round);
        ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("serial", pair.a, 0), round)), Json({{"ok", id}}));
        EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));
    }
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(SerialSession, OpenFailuresNameThePort) {
    TempDir dir;
    BridgeProcess bridge;
    std::string missing = (dir / "nosuch").string();
    EXPECT_EQ(bridge.call("session_open", open_args(quick_spec("serial", missing, 0), 1)),
              Json({{"err", "connection failed: " + missing + ": No such file or directory"}}));
    // /dev/null exists and can be opened but is no terminal, so the error is the one terminal
    // calls give (ENOTTY).
    EXPECT_EQ(bridge.call("session_open", open_args(quick_spec("serial", "/dev/null", 0), 2)),
              Json({{"err", "connection failed: /dev/null: Inappropriate ioctl for device"}}));
    SocatPair pair(dir);
    // The port itself is good here, so the refusal comes from the speed alone.
    Json spec = saved_host_session(bridge, "serial", pair.a, 0, {{"serial_baud", 0}});
    EXPECT_EQ(bridge.call("session_open", open_args(spec, 3)),
              Json({{"err", "connection failed: " + pair.a + ": 0 bits per second is not a speed of this system"}}));
    EXPECT_EQ(bridge.finish(), 0);
}

// Speeds with a B* constant and those without (ESP8266 boot logs at 74880, 3D printers at
// 250000) are set as given, and bytes pass at each.
TEST(SerialSession, OpensAtAnySpeedTheDriverTakes) {
    TempDir dir;
    SocatPair pair(dir);
    BridgeProcess bridge;
    int far = ::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    int n = 0;
    for (std::uint32_t baud : {74880u, 250000u, 12345u, 9600u}) {
        std::string id = "s" + std::to_string(++n);
        Json spec = saved_host_session(bridge, "serial", pair.a, 0, {{"serial_baud", baud}});
        ASSERT_EQ(bridge.call("session_open", open_args(spec, n)), Json({{"ok", id}})) << baud;
        int look = ::open(pair.a.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(look, 0);
        // line_output_speed is compared with plain bits per second, so it also covers 74880, which
        // has no B* constant to compare with.
        EXPECT_EQ(line_output_speed(look), baud);
        ::close(look);
        bridge.call("session_write", {{"id", id}, {"data", "at " + std::to_string(baud)}});
        // "at " is 3 bytes and the digits follow, so 74880 makes 8 bytes to wait for.
        EXPECT_EQ(read_exact(far, 3 + std::to_string(baud).size()), "at " + std::to_string(baud));
        EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));
    }
    ::close(far);
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(SerialPorts, SortByTrailingNumberThenName) {
    struct Case {
        std::string name;
        std::uint64_t number;
    };
    // Leading zeros don't count (COM007 gives 7). A name without trailing digits gets 4294967295,
    // and a larger number is held at that value, so COM4294967296 gives 4294967295 too.
    for (auto& c : std::vector<Case>{{"COM2", 2},
                                     {"COM10", 10},
                                     {"COM007", 7},
                                     {"ttyUSB0", 0},
                                     {"SERIAL", 4294967295u},
                                     {"COM4294967295", 4294967295u},
                                     {"COM4294967296", 4294967295u},
                                     {"COM00000000000012", 12}})
        EXPECT_EQ(port_name_sort_key(c.name), std::make_pair(c.number, c.name));
    std::vector<SerialPortEntry> ports;
    // Equal numbers fall back to the name: COM1 comes before USB1, and COM2 before ttyS2. SERIAL
    // has no number and so goes last.
    for (auto name : {"COM10", "SERIAL", "COM2", "USB1", "COM1", "USB0", "ttyS10", "ttyS2"}) ports.push_back({name, name});
    sort_serial_ports(ports);
    std::vector<std::string> order;
    for (auto& p : ports) order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"USB0", "COM1", "USB1", "COM2", "ttyS2", "COM10", "ttyS10", "SERIAL"}));
}

TEST(SerialPorts, LabelsSayWhatIsKnownOfTheDevice) {
    struct Case {
        PortKind kind;
        std::string product, maker, label;
    };
    // Product and maker are trimmed first. With both, the maker goes in parentheses; with a blank
    // product it stands alone; with neither, the bare port name is left. Bluetooth ports get a
    // fixed word, and for Other the texts are ignored.
    for (auto& c : std::vector<Case>{
             {PortKind::Usb, "USB Serial Device (COM3)", "Microsoft", "COM3 \u00b7 USB Serial Device (COM3) (Microsoft)"},
             {PortKind::Usb, "USB Serial Device (COM3)", "", "COM3 \u00b7 USB Serial Device (COM3)"},
             {PortKind::Usb, "", " FTDI\t", "COM3 \u00b7 FTDI"},
             {PortKind::Usb, "  ", "\n", "COM3"},
             {PortKind::Bluetooth, "", "", "COM3 \u00b7 Bluetooth"},
             {PortKind::Other, "ignored", "ignored", "COM3"},
         })
        EXPECT_EQ(port_label("COM3", c.kind, c.product, c.maker), c.label);
}

TEST(SerialLine, SettingsWordsAndNumbers) {
    struct Case {
        SerialSettings line;
        tcflag_t cflag;  // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
        tcflag_t iflag;  // of IXON, IXOFF
    };
    // Leaves the speed at its default, which is why every row expects B115200 at the end.
    auto with = [](std::string parity, std::string flow, std::uint8_t data, std::uint8_t stop) {
        SerialSettings s;
        s.parity = std::move(parity);
        s.flow_control = std::move(flow);
        s.data_bits = data;
        s.stop_bits = stop;
        return s;
    };
    // Values out of range fall back instead of failing: 4 or 9 data bits give CS8, and 0 or 3 stop
    // bits leave CSTOPB clear. Words are matched by case, so "XON-XOFF", "Odd" and "Mark" act like
    // "none".
    for (auto& c : std::vector<Case>{
             {with("none", "none", 8, 1), CS8, 0},
             {with("odd", "rts-cts", 7, 2), CS7 | PARENB | PARODD | CSTOPB | CRTSCTS, 0},
             {with("even", "xon-xoff", 5, 1), CS5 | PARENB, IXON | IXOFF},
             {with("mark", "dsr-dtr", 6, 0), CS6 | PARENB | PARODD | CMSPAR, 0},
             {with("space", "XON-XOFF", 4, 3), CS8 | PARENB | CMSPAR, 0},
             {with("Odd", "none", 9, 1), CS8, 0},
             {with("Mark", "none", 8, 1), CS8, 0},
         }) {
        termios t{};
        t.c_cflag = PARODD | CMSPAR | CSTOPB;  // whatever the port had is replaced
        // Set beforehand so that the masked check below proves it gets cleared; no row expects it.
        t.c_iflag = IXANY;
        ASSERT_TRUE(apply_serial_settings(t, c.line));
        // CSIZE is a field of several bits, so it is masked whole and CS5 to CS8 are compared as
        // values.
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), c.cflag) << c.line.parity << c.line.flow_control;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.iflag) << c.line.flow_control;
        EXPECT_EQ(cfgetospeed(&t), B115200);
    }
}

// A bare name is looked up under /dev, while a path that already has a folder is kept unchanged,
// as the socat links above need.
TEST(SerialSession, PortNamesWithoutAFolderAreDevices) {
    EXPECT_EQ(serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(serial_device_path("/tmp/port"), "/tmp/port");
}

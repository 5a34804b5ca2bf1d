// What runs beside the terminal of an open SSH session, against a real OpenSSH server on loopback:
// one command (what it prints, its exit status, the bound on what is kept) and a channel bridged
// to a local socket (each direction ends on its own).
#include "proto/prompts.h"
#include "ssh/channel_bridge.h"
#include "ssh/connection.h"
#include "ssh/exec_capture.h"
#include "ssh/transport.h"
#include "tests/support/login_sshd.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vrlq;
using namespace vrlq::test;
using Sshd = LoginSshd;

namespace {

// Answers every password question with the test user's password.
class FixedPassword final : public CredentialSource {
public:
    asio::awaitable<std::optional<std::string>> secret(std::string) override { co_return std::string(kPassword); }
    asio::awaitable<std::optional<std::string>> ask(InteractivePrompt) override { co_return std::nullopt; }
    asio::awaitable<AfterRefusal> report(std::string, SecretVerdict) override { co_return AfterRefusal::GiveUp; }
};

// An SSH session opened in this process, its shell running, for commands beside it.
class OpenSession {
public:
    explicit OpenSession(const Sshd& sshd) {
        launch_.host = "127.0.0.1";
        launch_.port = sshd.port;
        launch_.user = kUser;
        launch_.auth.secret_ref = std::string("ask:password:") + kUser + "@127.0.0.1";
        settings_.strict_host_key_checking = false;
        settings_.try_agent_first = false;
        auto queue = std::make_shared<EventQueue>(std::make_shared<PumpSignal>(rt_.executor()));
        TransportOpen open{rt_, launch_, settings_, EventSender(queue), std::make_shared<FixedPassword>(), no_answer};
        backend_ = asio::co_spawn(rt_.executor(), open_ssh_session(open), asio::use_future).get();
    }
    ~OpenSession() {
        if (backend_) asio::co_spawn(rt_.executor(), backend_->close(), asio::use_future).get();
    }

    ssh::ExecOutput exec(const std::string& command) {
        return asio::co_spawn(rt_.executor(), ssh::exec_capture(ssh_connection_of(backend_), command), asio::use_future).get();
    }
    void close() { asio::co_spawn(rt_.executor(), backend_->close(), asio::use_future).get(); }
    // A channel to 127.0.0.1:`port` on the server's side, bridged to the returned socket.
    int tunnel(std::uint16_t port) {
        auto c = ssh_connection_of(backend_);
        auto job = [c = c.get(), port] { return ssh::open_bridged_tunnel(*c, "127.0.0.1", port); };
        return asio::co_spawn(rt_.executor(), c->owner->run(std::move(job)), asio::use_future).get();
    }

private:
    // Host keys are not checked: no question comes.
    static asio::awaitable<std::optional<PromptResponse>> no_answer(Prompt) { co_return std::nullopt; }

    TemporaryHome home_;  // its known_hosts, not this machine's; before the runtime starts its threads
    Runtime rt_{2, 1};
    LaunchSpec launch_;
    ResolvedProfile settings_;
    std::shared_ptr<SessionBackend> backend_;
};

// A bridge that stops copying fails the test instead of hanging it.
void bound_waits(int fd) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A TCP server on loopback that serves one connection with `serve` on a thread of its own.
class OneConnectionServer {
public:
    explicit OneConnectionServer(std::function<void(int)> serve) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        bound_waits(listener_);  // accept too
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            bound_waits(fd);
            serve(fd);
            ::close(fd);
        });
    }
    ~OneConnectionServer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

private:
    int listener_ = -1;
    std::thread thread_;
};

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace

TEST(ExecCapture, OutputAndExitStatusComeBackEveryTimeBesideTheShell) {
    Sshd sshd;
    OpenSession session(sshd);
    for (int run = 0; run < 100; ++run) {
        auto r = session.exec("printf 0123456789; exit 3");
        ASSERT_EQ(r.out, "0123456789") << "run " << run;
        ASSERT_EQ(r.err, "");
        ASSERT_EQ(r.exit_status, std::optional<std::uint32_t>(3)) << "run " << run;
    }
    // Standard error apart; bytes that are not UTF-8 become U+FFFD.
    auto r = session.exec("printf 'a\\377b'; printf oops >&2");
    EXPECT_EQ(r.out, "a\xef\xbf\xbd" "b");
    EXPECT_EQ(r.err, "oops");
    EXPECT_EQ(r.exit_status, std::optional<std::uint32_t>(0));
    // Output closed long before the exit: the status that follows end-of-file is still kept.
    r = session.exec("echo early; exec >&- 2>&-; sleep 0.3; exit 4");
    EXPECT_EQ(r.out, "early\n");
    EXPECT_EQ(r.exit_status, std::optional<std::uint32_t>(4));
}

TEST(ExecCapture, ReadingStopsJustPastOneMebibyte) {
    Sshd sshd;
    OpenSession session(sshd);
    auto big = session.exec("head -c 2097152 /dev/zero");
    EXPECT_GT(big.out.size(), ssh::kExecOutputLimit);
    EXPECT_LE(big.out.size(), ssh::kExecOutputLimit + 65536);
    // Exactly the bound is not past it: the run ends with the command.
    auto exact = session.exec("head -c 1048576 /dev/zero; exit 5");
    EXPECT_EQ(exact.out.size(), ssh::kExecOutputLimit);
    EXPECT_EQ(exact.exit_status, std::optional<std::uint32_t>(5));
    // The connection keeps serving after a run that stopped early.
    EXPECT_EQ(session.exec("echo still").out, "still\n");
}

TEST(ExecCapture, AClosedConnectionIsAChannelError) {
    Sshd sshd;
    OpenSession session(sshd);
    session.close();
    try {
        session.exec("true");
        FAIL() << "ran on a closed connection";
    } catch (const SessionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("channel error: ", 0), 0u) << e.what();
    }
}

// The end of one direction is passed on, and the other direction goes on until it ends too.
TEST(ChannelBridge, EachDirectionEndsOnItsOwn) {
    Sshd sshd;
    OpenSession session(sshd);
    const std::string big(3 << 20, 'x');  // more than a channel window

    // We stop sending first; the server answers after our end-of-file.
    OneConnectionServer counter([](int fd) { write_all(fd, "got " + std::to_string(read_to_end(fd).size()) + "\n"); });
    int ours = session.tunnel(counter.port);
    bound_waits(ours);
    write_all(ours, big);
    ::shutdown(ours, SHUT_WR);
    EXPECT_EQ(read_to_end(ours), "got " + std::to_string(big.size()) + "\n");
    ::close(ours);

    // The server stops sending first; what we send afterwards still reaches it.
    std::string received;
    {
        OneConnectionServer greeter([&](int fd) {
            write_all(fd, "hello");
            ::shutdown(fd, SHUT_WR);
            received = read_to_end(fd);
        });
        ours = session.tunnel(greeter.port);
        bound_waits(ours);
        EXPECT_EQ(read_to_end(ours), "hello");
        write_all(ours, big);
        ::shutdown(ours, SHUT_WR);
    }
    EXPECT_EQ(received.size(), big.size());
    ::close(ours);
}

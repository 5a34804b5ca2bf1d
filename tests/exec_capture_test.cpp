// One command run beside the terminal of an open SSH session, against a real OpenSSH server on
// loopback: what it prints, its exit status, and the bound on what is kept.
#include "app/credential_source.h"
#include "ssh/connection.h"
#include "ssh/exec_capture.h"
#include "ssh/ssh.h"
#include "tests/support/password_sshd.h"

#include <gtest/gtest.h>

using namespace vrlq;
using namespace vrlq::test::login;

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
        launch_.ssh_options.strict_host_key_checking = false;
        ctx_.credentials = std::make_shared<FixedPassword>();
        ctx_.known_hosts = ssh::load_known_hosts(home_.known_hosts());
        auto queue = std::make_shared<EventQueue>(std::make_shared<PumpSignal>(rt_.executor()));
        TransportOpen open{rt_, launch_, settings_, EventSender(queue), &ctx_};
        backend_ = asio::co_spawn(rt_.executor(), open_ssh_session(open), asio::use_future).get();
    }
    ~OpenSession() {
        if (backend_) asio::co_spawn(rt_.executor(), backend_->close(), asio::use_future).get();
    }

    ssh::ExecOutput exec(const std::string& command) {
        return asio::co_spawn(rt_.executor(), ssh::exec_capture(ssh_connection_of(backend_), command), asio::use_future).get();
    }
    void close() { asio::co_spawn(rt_.executor(), backend_->close(), asio::use_future).get(); }

private:
    Runtime rt_{2, 1};
    Home home_;
    LaunchSpec launch_;
    ResolvedProfile settings_;
    SshContext ctx_;
    std::shared_ptr<SessionBackend> backend_;
};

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

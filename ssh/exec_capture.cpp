#include "ssh/exec_capture.h"

#include "core/text.h"
#include "ssh/connection.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <array>

namespace vrlq::ssh {

namespace {

constexpr std::size_t kReadChunk = 32768;

struct Outcome {
    ExecOutput output;
    std::optional<std::string> error;  // the channel could not be opened or the command not sent
};
using Done = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// One run, served on the connection's owner thread: opens the channel, sends the command and
// reads until the channel closes. Nothing here waits; every step is taken again on the next
// serve until it is through.
class ExecRun final : public ChannelUser {
public:
    // `c` outlives the run: the awaiting caller holds the connection until the run reports.
    ExecRun(Connection& c, std::string command, std::shared_ptr<Done> done)
        : c_(c), command_(std::move(command)), done_(std::move(done)) {}
    ~ExecRun() override { release(); }

    void serve() override {
        if (reported_) return;
        ssh_session s = c_.session();
        if (step_ == Step::Open) {
            if (!ch_) ch_ = ssh_channel_new(s);
            if (!ch_) return fail(libssh_error(s));
            int rc = ssh_channel_open_session(ch_);
            if (rc == SSH_AGAIN) return;
            if (rc != SSH_OK) return fail(libssh_error(s));
            step_ = Step::Request;
        }
        if (step_ == Step::Request) {
            int rc = ssh_channel_request_exec(ch_, command_.c_str());
            if (rc == SSH_AGAIN) return;
            if (rc != SSH_OK) {
                // A server that refuses the command has answered: the run holds nothing. A request
                // that could not be sent at all is an error.
                if (ssh_is_connected(s) && ssh_channel_is_open(ch_)) return report();
                return fail(libssh_error(s));
            }
            step_ = Step::Read;
        }
        for (bool got = true; got;) {
            got = false;
            for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
                int n = ssh_channel_read_nonblocking(ch_, buf_.data(), static_cast<std::uint32_t>(buf_.size()), is_stderr);
                if (n == SSH_ERROR) return report();  // the connection is gone: what came is the result
                if (n <= 0) continue;
                (is_stderr ? err_ : out_).append(buf_.data(), static_cast<std::size_t>(n));
                if (out_.size() + err_.size() > kExecOutputLimit) return report();
                got = true;
            }
        }
        // End-of-file alone is not the end: some servers send the exit status after it.
        if (ssh_channel_is_closed(ch_) || !ssh_is_connected(s)) report();
    }

    void connection_ended() override {
        if (step_ == Step::Read)
            report();
        else
            fail("the connection has ended");
    }

private:
    enum class Step { Open, Request, Read };

    void report() {
        if (reported_) return;
        Outcome o;
        if (ch_) {
            int status = ssh_channel_get_exit_status(ch_);
            if (status >= 0) o.output.exit_status = static_cast<std::uint32_t>(status);
        }
        o.output.out = utf8_lossy(out_);
        o.output.err = utf8_lossy(err_);
        done(std::move(o));
    }

    void fail(std::string text) {
        if (reported_) return;
        Outcome o;
        o.error = std::move(text);
        done(std::move(o));
    }

    void done(Outcome o) {
        reported_ = true;
        release();
        done_->try_send(asio::error_code{}, std::move(o));
        c_.remove_user(this);
    }

    // The command, if it still runs, is not told to stop; closing the channel is all.
    void release() {
        if (ch_) ssh_channel_free(ch_);
        ch_ = nullptr;
    }

    Connection& c_;
    std::string command_;
    std::shared_ptr<Done> done_;
    ssh_channel ch_ = nullptr;
    Step step_ = Step::Open;
    bool reported_ = false;
    std::string out_, err_;
    std::array<char, kReadChunk> buf_{};
};

}  // namespace

asio::awaitable<ExecOutput> exec_capture(std::shared_ptr<Connection> connection, std::string command) {
    // A session that ended has let its connection go.
    if (!connection) throw SessionError::channel(kConnectionClosed);
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    auto start = [c = connection.get(), command = std::move(command), done]() mutable {
        c->add_user(std::make_shared<ExecRun>(*c, std::move(command), done));
    };
    try {
        co_await connection->owner->run(std::move(start));
    } catch (const SessionError&) {
        throw;
    } catch (const Error& e) {
        throw SessionError::channel(e.what());
    }
    Outcome o = co_await done->async_receive(asio::use_awaitable);
    if (o.error) throw SessionError::channel(*o.error);
    co_return std::move(o.output);
}

}  // namespace vrlq::ssh

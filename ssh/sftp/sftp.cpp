#include "ssh/sftp/sftp.h"

#include "ssh/connection.h"

#include <libssh/libssh.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>

namespace vrlq::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using namespace sftp;

// How long any request, the channel open and the version exchange included, waits for its answer.
constexpr auto kReplyDeadline = std::chrono::seconds(10);
constexpr const char* kTimedOut = "the server did not answer within 10 seconds";
constexpr const char* kPanelClosed = "the files panel was closed";
// Where a request packet carries its id: after the length and the type.
constexpr std::size_t kIdOffset = 5;
// What the server may send ahead of our reading: enough for a long round trip.
constexpr std::size_t kReceiveWindow = 4 * 1024 * 1024;

}  // namespace

// ---- PendingReply --------------------------------------------------------------------------------

void PendingReply::complete(Reply reply) { finish(std::move(reply), {}); }
void PendingReply::fail(const std::string& cause) { finish(std::nullopt, cause); }

void PendingReply::finish(std::optional<Reply> reply, std::string cause) {
    std::function<void()> resume;
    {
        std::lock_guard lk(m_);
        if (done_) return;
        done_ = true;
        reply_ = std::move(reply);
        cause_ = std::move(cause);
        resume = std::move(resume_);
    }
    if (resume) resume();
}

bool PendingReply::ready() {
    std::lock_guard lk(m_);
    return done_;
}

asio::awaitable<Reply> PendingReply::wait() {
    if (ready()) co_return take();  // without a round through the executor
    auto initiate = [this](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h] { std::move (*h)(); });
        };
        std::unique_lock lk(m_);
        if (done_) {
            lk.unlock();
            resume();
        } else {
            resume_ = std::move(resume);
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    co_return take();
}

Reply PendingReply::take() {
    std::lock_guard lk(m_);
    if (!reply_) throw RequestFailed(cause_);
    return std::move(*reply_);
}

// ---- SftpChannel: the owner-thread side -----------------------------------------------------------

// The subsystem channel and its requests. Every member but queue() runs on the connection's
// owner thread.
class SftpChannel : public ChannelUser, public std::enable_shared_from_this<SftpChannel> {
public:
    explicit SftpChannel(Connection* conn) : conn_(conn) {}
    // The last owner lets go after close() or connection_ended() has released the channel.
    ~SftpChannel() override {
        if (timer_fd_ >= 0) ::close(timer_fd_);
    }

    // Opens the channel; `started` completes with the server's VERSION.
    void begin(std::shared_ptr<PendingReply> started) {
        started_ = std::move(started);
        timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        ch_ = ssh_channel_new(conn_->session());
        if (!ch_ || timer_fd_ < 0) return fail_all(libssh_error(conn_->session()));
        start_deadline_ = Clock::now() + kReplyDeadline;
        conn_->owner->watch(timer_fd_, POLLIN, [this](short) { on_timer(); });
        arm_timer();
        if (!conn_->add_user(shared_from_this())) fail_all(kConnectionClosed);
    }

    // Any thread: queues a request packet built with request id 0 for the next serve, which
    // numbers it. Many requests queued at once cost the owner thread one wake.
    void queue(Bytes packet, std::shared_ptr<PendingReply> reply) {
        std::unique_lock lk(queued_m_);
        if (queue_closed_) {
            std::string cause = queue_failure_;
            lk.unlock();
            return reply->fail(cause);
        }
        queued_.push_back({std::move(packet), std::move(reply)});
        lk.unlock();
        conn_->wake();
    }

private:
    struct Queued {
        Bytes packet;
        std::shared_ptr<PendingReply> reply;
    };

    // Takes what other threads queued, in order.
    void take_queued() {
        std::deque<Queued> taken;
        {
            std::lock_guard lk(queued_m_);
            taken.swap(queued_);
        }
        for (auto& q : taken) submit(std::move(q.packet), std::move(q.reply));
    }

    // Later requests fail at once with `cause`, and so do those still queued.
    void close_queue(const std::string& cause) {
        std::deque<Queued> left;
        {
            std::lock_guard lk(queued_m_);
            if (!queue_closed_) queue_failure_ = cause;
            queue_closed_ = true;
            left.swap(queued_);
        }
        for (auto& q : left) q.reply->fail(cause);
    }

    // `packet` was built with request id 0; it gets its own here.
    void submit(Bytes packet, std::shared_ptr<PendingReply> reply) {
        if (!ch_ || stage_ == Stage::Failed) return reply->fail(failure_.empty() ? kConnectionClosed : failure_);
        std::uint32_t id = next_id_++;
        for (int i = 0; i < 4; ++i) packet.at(kIdOffset + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        out_.push_back({std::move(packet), 0, id});
        pending_[id] = {Clock::time_point::max(), std::move(reply)};
    }

public:

    // The client let go: end the channel and whatever still waits.
    void close() {
        fail_all(kConnectionClosed);
        conn_->remove_user(this);
    }

    void serve() override {
        take_queued();
        if (!ch_ || stage_ == Stage::Failed) return;
        if (stage_ == Stage::Opening) {
            int rc = ssh_channel_open_session(ch_);
            if (rc == SSH_AGAIN) return;
            if (rc != SSH_OK) return fail_all(libssh_error(conn_->session()));
            stage_ = Stage::Subsystem;
        }
        if (stage_ == Stage::Subsystem) {
            int rc = ssh_channel_request_subsystem(ch_, "sftp");
            if (rc == SSH_AGAIN) return;
            if (rc != SSH_OK) return fail_all(libssh_error(conn_->session()));
            stage_ = Stage::Running;
            out_.push_front({encode_init(), 0, std::nullopt});
        }
        if (!read_replies() || !write_queued()) return;
        // The poll reads the socket and may take in the server's window adjustment: the window
        // is looked at after it, else the rest of an upload waits for the next event.
        bool replies_waiting = ssh_channel_poll(ch_, 0) > 0;
        bool more_to_write = !out_.empty() && ssh_channel_window_size(ch_) > 0;
        if (more_to_write || replies_waiting) conn_->wake();
    }

    void connection_ended() override { fail_all(kConnectionClosed); }

private:
    enum class Stage { Opening, Subsystem, Running, Failed };
    struct Outgoing {
        Bytes packet;
        std::size_t sent = 0;
        std::optional<std::uint32_t> id;  // none for INIT
    };
    struct Waiting {
        Clock::time_point deadline;  // from when its packet starts going out
        std::shared_ptr<PendingReply> reply;
    };

    // Reads what has arrived. Asking libssh for more than it holds grows the channel's receive
    // window to that size (its own default, about 1 MB, caps a download at long round trips).
    // False when the channel failed.
    bool read_replies() {
        auto room = framer_.space(kReceiveWindow);
        int n = ssh_channel_read_timeout(ch_, room.data(), static_cast<std::uint32_t>(room.size()), 0, 0);
        if (n == SSH_ERROR) return fail_all(libssh_error(conn_->session())), false;
        if (n > 0) {
            framer_.commit(static_cast<std::size_t>(n));
            try {
                while (auto body = framer_.next()) dispatch(decode_reply(*body));
            } catch (const PacketError& e) {
                return fail_all(std::string("the server sent a broken reply: ") + e.what()), false;
            }
        }
        // The server's diagnostics would otherwise fill the window.
        std::uint8_t diagnostics[4096];
        while (ssh_channel_read_nonblocking(ch_, diagnostics, sizeof diagnostics, 1) > 0) {}
        if (ssh_channel_poll(ch_, 0) == SSH_EOF || ssh_channel_is_closed(ch_))
            return fail_all(started_ ? "the server closed the SFTP channel" : "the server ended the SFTP session"),
                   false;
        return true;
    }

    void dispatch(Reply reply) {
        if (std::holds_alternative<Version>(reply)) {
            if (auto s = std::exchange(started_, nullptr)) s->complete(std::move(reply));
            return;
        }
        auto id = reply_id(reply);
        auto it = id ? pending_.find(*id) : pending_.end();
        if (it == pending_.end()) return;  // an answer nobody waits for any more
        auto waiting = std::move(it->second.reply);
        pending_.erase(it);
        waiting->complete(std::move(reply));
    }

    // Writes queued packets while the channel's window takes them (libssh keeps what the socket
    // does not take at once; the window bounds it). False when the channel failed.
    bool write_queued() {
        bool started = false;
        while (!out_.empty()) {
            Outgoing& o = out_.front();
            if (o.sent == 0 && o.id) {
                if (auto it = pending_.find(*o.id); it != pending_.end()) it->second.deadline = Clock::now() + kReplyDeadline;
                started = true;
            }
            std::uint32_t window = ssh_channel_window_size(ch_);
            if (window == 0) break;
            std::size_t left = o.packet.size() - o.sent;
            int w = ssh_channel_write(ch_, o.packet.data() + o.sent, static_cast<std::uint32_t>(std::min<std::size_t>(left, window)));
            if (w < 0) return fail_all(libssh_error(conn_->session())), false;
            o.sent += static_cast<std::size_t>(w);
            if (o.sent < o.packet.size()) break;
            out_.pop_front();
        }
        if (started) arm_timer();
        return true;
    }

    Clock::time_point next_deadline() const {
        auto next = started_ ? start_deadline_ : Clock::time_point::max();
        for (const auto& [id, w] : pending_) next = std::min(next, w.deadline);
        return next;
    }

    void arm_timer() {
        if (timer_fd_ < 0) return;
        itimerspec spec{};
        auto next = next_deadline();
        if (next != Clock::time_point::max()) {
            auto in = std::max<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(1));
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(in);
            spec.it_value.tv_sec = secs.count();
            spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(in - secs).count();
        }
        ::timerfd_settime(timer_fd_, 0, &spec, nullptr);
    }

    void on_timer() {
        std::uint64_t expirations = 0;
        (void)!::read(timer_fd_, &expirations, sizeof expirations);
        auto now = Clock::now();
        if (started_ && now >= start_deadline_) return fail_all(kTimedOut);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline <= now) {
                auto reply = std::move(it->second.reply);
                it = pending_.erase(it);
                reply->fail(kTimedOut);
            } else {
                ++it;
            }
        }
        arm_timer();
    }

    // Everything waiting fails with `cause`, and so does everything sent later.
    void fail_all(const std::string& cause) {
        if (stage_ != Stage::Failed) failure_ = cause;
        stage_ = Stage::Failed;
        close_queue(failure_);
        if (auto s = std::exchange(started_, nullptr)) s->fail(cause);
        auto pending = std::move(pending_);
        pending_.clear();
        out_.clear();
        for (auto& [id, w] : pending) w.reply->fail(cause);
        release();
    }

    void release() {
        if (timer_fd_ >= 0) {
            conn_->owner->unwatch(timer_fd_);
            ::close(timer_fd_);
            timer_fd_ = -1;
        }
        if (ch_) {
            if (ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
            ssh_channel_free(ch_);
            ch_ = nullptr;
        }
    }

    Connection* conn_;  // outlives every call: its own release is queued behind ours
    ssh_channel ch_ = nullptr;
    int timer_fd_ = -1;
    Stage stage_ = Stage::Opening;
    std::string failure_;
    std::shared_ptr<PendingReply> started_;
    Clock::time_point start_deadline_;
    std::uint32_t next_id_ = 1;
    PacketFramer framer_;
    std::deque<Outgoing> out_;
    std::map<std::uint32_t, Waiting> pending_;
    // The one part other threads touch: requests not yet taken, and why later ones fail at once.
    std::mutex queued_m_;
    std::deque<Queued> queued_;
    bool queue_closed_ = false;
    std::string queue_failure_;
};

// ---- SftpClient: the runtime side ----------------------------------------------------------------

namespace {

// Owner-thread jobs as named function objects (see OwnerThread::run).
struct BeginJob {
    std::shared_ptr<SftpChannel> channel;
    std::shared_ptr<PendingReply> started;
    void operator()() { channel->begin(started); }
};
struct CloseJob {
    std::shared_ptr<SftpChannel> channel;
    void operator()() { channel->close(); }
};

// A job the owner thread never ran (it stopped) fails the request it carried.
struct FailWhenNotRun {
    std::shared_ptr<PendingReply> reply;
    void operator()(std::exception_ptr e) {
        if (e) reply->fail(kConnectionClosed);
    }
};

}  // namespace

SftpClient::SftpClient(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), channel_(std::make_shared<SftpChannel>(conn_.get())) {}

SftpClient::~SftpClient() {
    conn_->owner->async_run(CloseJob{channel_}, asio::detached);
}

asio::awaitable<std::shared_ptr<SftpClient>> SftpClient::open(std::shared_ptr<Connection> conn) {
    std::shared_ptr<SftpClient> client(new SftpClient(std::move(conn)));
    auto started = std::make_shared<PendingReply>();
    client->conn_->owner->async_run(BeginJob{client->channel_, started}, FailWhenNotRun{started});
    try {
        auto reply = co_await started->wait();
        const auto& version = std::get<Version>(reply);
        if (version.version != kVersion)
            throw SftpError::start("the server speaks SFTP version " + std::to_string(version.version));
        client->extensions_ = announced_extensions(version);
        if (client->extensions_.limits) {
            RequestBuilder ask = encode_limits_request;
            auto limits = co_await client->request(std::move(ask));
            if (auto* ext = std::get_if<ExtendedReply>(&limits)) client->limits_ = decode_limits(*ext);
        }
    } catch (const RequestFailed& e) {
        throw SftpError::start(e.what());
    } catch (const PacketError& e) {
        throw SftpError::start(std::string("the server sent broken limits: ") + e.what());
    }
    co_return client;
}

std::shared_ptr<PendingReply> SftpClient::send(RequestBuilder build) { return send_packet(build(0)); }

// Built here rather than on the owner thread, which only numbers and sends it.
std::shared_ptr<PendingReply> SftpClient::send_packet(Bytes packet) {
    auto reply = std::make_shared<PendingReply>();
    channel_->queue(std::move(packet), reply);
    return reply;
}

asio::awaitable<Reply> SftpClient::request(RequestBuilder build) {
    auto reply = send(std::move(build));
    co_return co_await reply->wait();
}

std::string SftpClient::cause_of(const Reply& reply) {
    if (auto* s = std::get_if<Status>(&reply)) return status_text(*s);
    return "the server sent an unexpected reply";
}

void SftpClient::expect_ok(std::string_view op, std::string_view path, const Reply& reply) {
    auto* s = std::get_if<Status>(&reply);
    if (!s || s->code != kOk) throw SftpError::op(op, path, cause_of(reply));
}

asio::awaitable<Reply> SftpClient::call(std::string_view op, std::string_view path, RequestBuilder build) {
    try {
        co_return co_await request(std::move(build));
    } catch (const RequestFailed& e) {
        throw SftpError::op(op, path, e.what());
    }
}

// Each builder is a named object before it is awaited: GCC 12 destroys a capturing temporary
// written inside a co_await expression twice.
asio::awaitable<std::string> SftpClient::home() {
    constexpr std::string_view op = "resolving the starting directory";
    RequestBuilder build = [](std::uint32_t id) { return encode_realpath(id, "."); };
    auto reply = co_await call(op, ".", std::move(build));
    auto* name = std::get_if<Name>(&reply);
    if (!name) throw SftpError::op(op, ".", cause_of(reply));
    if (name->entries.empty()) throw SftpError::op(op, ".", "the server named no directory");
    co_return name->entries.front().filename;
}

asio::awaitable<void> SftpClient::list(std::string path, NameSink take) {
    constexpr std::string_view op = "listing";
    RequestBuilder open = [path](std::uint32_t id) { return encode_opendir(id, path); };
    auto opened = co_await call(op, path, std::move(open));
    auto* handle = std::get_if<Handle>(&opened);
    if (!handle) throw SftpError::op(op, path, cause_of(opened));
    std::string h = handle->handle;
    std::optional<SftpError> failed;
    try {
        for (;;) {
            if (listings_ended_) throw SftpError::op(op, path, kPanelClosed);
            RequestBuilder read = [h](std::uint32_t id) { return encode_readdir(id, h); };
            auto reply = co_await call(op, path, std::move(read));
            if (auto* names = std::get_if<Name>(&reply)) {
                for (auto& e : names->entries) take(std::move(e));
                continue;
            }
            auto* status = std::get_if<Status>(&reply);
            if (status && status->code == kEof) break;
            throw SftpError::op(op, path, cause_of(reply));
        }
    } catch (const SftpError& e) {
        failed = e;
    } catch (const Error& e) {
        failed = SftpError::op(op, path, e.what());
    }
    close_file(h);
    if (failed) throw *failed;
}

asio::awaitable<void> SftpClient::mkdir(std::string path) {
    constexpr std::string_view op = "creating the directory";
    RequestBuilder build = [path](std::uint32_t id) { return encode_mkdir(id, path); };
    expect_ok(op, path, co_await call(op, path, std::move(build)));
}

asio::awaitable<void> SftpClient::remove_file(std::string path) {
    constexpr std::string_view op = "deleting";
    RequestBuilder build = [path](std::uint32_t id) { return encode_remove(id, path); };
    expect_ok(op, path, co_await call(op, path, std::move(build)));
}

asio::awaitable<void> SftpClient::remove_dir(std::string path) {
    constexpr std::string_view op = "removing the directory";
    RequestBuilder build = [path](std::uint32_t id) { return encode_rmdir(id, path); };
    expect_ok(op, path, co_await call(op, path, std::move(build)));
}

asio::awaitable<void> SftpClient::rename(std::string from, std::string to) {
    constexpr std::string_view op = "renaming";
    RequestBuilder build = [from, to](std::uint32_t id) { return encode_rename(id, from, to); };
    Reply reply = co_await call(op, from, std::move(build));
    if (auto* s = std::get_if<Status>(&reply); s && s->code == kOk) co_return;
    // SFTP's rename refuses an existing target with a bare "Failure": say what is in the way.
    RequestBuilder lstat = [to](std::uint32_t id) { return encode_lstat(id, to); };
    Reply there;
    try {
        there = co_await request(std::move(lstat));
    } catch (const RequestFailed&) {
    }
    if (std::holds_alternative<AttrsReply>(there)) throw SftpError::op(op, from, "`" + to + "` already exists");
    throw SftpError::op(op, from, cause_of(reply));
}

asio::awaitable<std::optional<Attrs>> SftpClient::stat(std::string path) {
    RequestBuilder build = [path](std::uint32_t id) { return encode_stat(id, path); };
    try {
        auto reply = co_await request(std::move(build));
        if (auto* a = std::get_if<AttrsReply>(&reply)) co_return a->attrs;
    } catch (const RequestFailed&) {
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Attrs>> SftpClient::fstat(std::string handle) {
    RequestBuilder build = [handle](std::uint32_t id) { return encode_fstat(id, handle); };
    try {
        auto reply = co_await request(std::move(build));
        if (auto* a = std::get_if<AttrsReply>(&reply)) co_return a->attrs;
    } catch (const RequestFailed&) {
    }
    co_return std::nullopt;
}

asio::awaitable<std::vector<bool>> SftpClient::lead_to_directories(std::vector<std::string> paths) {
    // Enough in flight to hide the round trips of a folder full of links, few enough to leave
    // room for the session's other requests.
    constexpr std::size_t kInFlight = 256;
    std::vector<bool> folders(paths.size(), false);
    std::deque<std::pair<std::size_t, std::shared_ptr<PendingReply>>> in_flight;
    std::size_t next = 0;
    while (next < paths.size() || !in_flight.empty()) {
        for (; next < paths.size() && in_flight.size() < kInFlight; ++next) {
            RequestBuilder stat = [path = paths[next]](std::uint32_t id) { return encode_stat(id, path); };
            in_flight.emplace_back(next, send(std::move(stat)));
        }
        auto [index, pending] = std::move(in_flight.front());
        in_flight.pop_front();
        try {
            Reply reply = co_await pending->wait();
            auto* a = std::get_if<AttrsReply>(&reply);
            folders[index] = a && a->attrs.permissions && (*a->attrs.permissions & kModeTypeMask) == kModeDirectory;
        } catch (const RequestFailed&) {
        }
    }
    co_return folders;
}

asio::awaitable<std::string> SftpClient::open_file(std::string path, std::uint32_t flags, std::string_view op,
                                                   Attrs attrs) {
    RequestBuilder build = [path, flags, attrs](std::uint32_t id) { return encode_open(id, path, flags, attrs); };
    auto reply = co_await call(op, path, std::move(build));
    auto* handle = std::get_if<Handle>(&reply);
    if (!handle) throw SftpError::op(op, path, cause_of(reply));
    co_return handle->handle;
}

void SftpClient::close_file(const std::string& handle) {
    send([handle](std::uint32_t id) { return encode_close(id, handle); });
}

}  // namespace vrlq::ssh

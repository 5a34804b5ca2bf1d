#include "ssh/terminal_channel.h"

#include "proto/notice.h"
#include "ssh/algorithms.h"

#include <algorithm>
#include <cctype>

namespace vrlq::ssh {

namespace {

// What one channel write takes at most, and one read of channel output.
constexpr std::size_t kWriteChunk = 8192;
constexpr std::size_t kReadChunk = 65536;

// The last events of a session: they may wait for room, but never on the owner thread.
void send_last_events(EventSender events, std::shared_ptr<std::deque<SessionEvent>> last) {
    while (!last->empty()) {
        if (events.try_send(last->front()) == SendResult::Full) {
            events.when_room([events, last] { send_last_events(events, last); });
            return;
        }
        last->pop_front();
    }
}

}  // namespace

TerminalChannel::TerminalChannel(Connection& c, EventSender events, std::shared_ptr<ConnectionStateCell> state)
    : c_(c), events_(std::move(events)), state_(std::move(state)) {}

// Freed with the connection's libssh objects, on its owner thread.
TerminalChannel::~TerminalChannel() {
    if (ch_) ssh_channel_free(ch_);
}

// Owner thread: the session channel with its requests; output flows once the connection serves.
TerminalChannel::Opened TerminalChannel::open(Connection& c, const LaunchSpec& l, const ResolvedProfile& o, EventSender events,
                                              std::shared_ptr<ConnectionStateCell> state,
                                              const std::function<void(ssh_channel)>& before_start) {
    auto t = std::make_shared<TerminalChannel>(c, std::move(events), std::move(state));
    Opened opened;
    opened.channel = t.get();
    auto& diagnostics = opened.diagnostics;
    ssh_session s = c.session();
    auto& ch = t->ch_;
    ch = ssh_channel_new(s);
    if (!ch || ssh_channel_open_session(ch) != SSH_OK) throw SessionError::channel(libssh_error(s));
    std::string locale(o.remote_locale.value_or(""));
    while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.back()))) locale.pop_back();
    while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.front()))) locale.erase(0, 1);
    if (!locale.empty() && ssh_channel_request_env(ch, "LANG", locale.c_str()) != SSH_OK)
        diagnostics.push_back("the server would not set LANG: " + libssh_error(s));
    if (o.allow_agent_forwarding && ssh_channel_request_auth_agent(ch) != SSH_OK)
        diagnostics.push_back("the server refused agent forwarding: " + libssh_error(s));
    // Unknown words of the terminal modes setting are told before the pseudo-terminal request,
    // and also when none is made.
    for (const auto& item : parse_terminal_modes(o.terminal_modes.value_or("")).unrecognised)
        post_notice(t->events_, NoticeColour::Yellow, unknown_mode_notice(item));
    if (!o.dont_start_shell && o.remote_command_pty) {
        t->terminal_ = ssh_channel_request_pty_size(ch, o.term_type.c_str(), l.cols, l.rows) == SSH_OK;
        // A refusal (PermitTTY no, a no-pty or restrict key) leaves the channel open: go on
        // without a terminal, as OpenSSH's client does. A channel or connection that went away fails.
        if (!t->terminal_ && (!ssh_is_connected(s) || ssh_channel_is_closed(ch)))
            throw SessionError::channel(libssh_error(s));
        if (!t->terminal_) {
            opened.terminal_refused = true;
            t->cooked_.emplace();
        }
    }
    if (before_start) before_start(ch);
    if (!o.dont_start_shell) {
        bool command = o.remote_command && o.remote_command->find_first_not_of(" \t\r\n") != std::string::npos;
        int rc = command ? ssh_channel_request_exec(ch, o.remote_command->c_str()) : ssh_channel_request_shell(ch);
        if (rc != SSH_OK) throw SessionError::channel(libssh_error(s));
    }
    // Kept by the connection from here on, which frees the channel before its session.
    c.set_session_channel(std::move(t));
    return opened;
}

// Owner thread.
void TerminalChannel::queue_input(std::vector<std::uint8_t> data) {
    if (cooked_ && c_.serving()) {
        auto step = cooked_->take(data);
        if (!step.echo.empty()) {
            // In order with the output already waiting for the session.
            held_.push_back(event::Output{{step.echo.begin(), step.echo.end()}});
            send_held();
        }
        input_.insert(input_.end(), step.send.begin(), step.send.end());
        eof_after_input_ = eof_after_input_ || step.eof;
        if (step.interrupt) interrupt();
    } else {
        input_.insert(input_.end(), data.begin(), data.end());
    }
    c_.serve();
}

// Without a terminal no ^C reaches the remote program as a character: the channel's signal
// request asks the server to interrupt it. A server that cannot be asked is said so once.
void TerminalChannel::interrupt() {
    if (ssh_channel_request_send_signal(ch_, "INT") == SSH_OK || interrupt_refused_) return;
    interrupt_refused_ = true;
    held_.push_back(event::Output{notice_bytes(NoticeColour::Yellow, "[ssh] the server did not take the interrupt "
                                                                     "(^C) \u2014 " + libssh_error(c_.session()))});
    send_held();
}

void TerminalChannel::resize(std::uint16_t cols, std::uint16_t rows) {
    if (ch_ && c_.serving() && terminal_) ssh_channel_change_pty_size(ch_, cols, rows);
    c_.serve();
}
void TerminalChannel::close() {
    if (ch_ && c_.serving()) {
        ssh_channel_send_eof(ch_);
        ssh_channel_close(ch_);
    }
    c_.stop_serving();
}

// Owner thread: output to the session, input to the channel, and the channel's end.
void TerminalChannel::serve() {
    bool drained = drain_output();
    const auto packets_after_drain = c_.packets_taken_in();
    while (!input_.empty()) {
        std::size_t n = std::min(input_.size(), kWriteChunk);
        int w = ssh_channel_write(ch_, input_.data(), static_cast<std::uint32_t>(n));
        if (w < 0) return finish({connection_lost(c_.session(), "the server"), exit_status(), false});
        if (w == 0) break;
        input_.erase(input_.begin(), input_.begin() + w);
    }
    if (input_.empty() && eof_after_input_) {
        eof_after_input_ = false;
        ssh_channel_send_eof(ch_);
    }
    // A write may read the socket (waiting for the server's window) and take in output.
    if (drained && c_.packets_taken_in() != packets_after_drain) drained = drain_output();
    if (drained && (ssh_channel_is_closed(ch_) || !ssh_is_connected(c_.session()))) return finish(terminal_end());
}

bool TerminalChannel::output_waiting() { return ssh_channel_poll(ch_, 0) != 0 || ssh_channel_poll(ch_, 1) != 0; }

void TerminalChannel::connection_dropped() {
    if (drain_output()) finish(terminal_end());
}

void TerminalChannel::server_silent(std::chrono::seconds silent) {
    finish({"the server has not answered for " + std::to_string(silent.count()) + " s \u2014 the connection is lost",
            exit_status(), false});
}

// True when nothing is left to read for now. Everything libssh holds for the terminal is taken
// in one read: libssh widens the channel's window on every read while the window is smaller than
// the read, so reading a large backlog in small pieces would let the server send far more than
// the session takes, and libssh would keep it all (without bound while a transfer keeps the
// socket read).
bool TerminalChannel::drain_output() {
    if (!held_.empty()) return false;
    std::vector<std::uint8_t> buf;
    for (;;) {
        // A poll of one stream that finds it empty reads the socket, and may take in the other's
        // output: nothing is left only once a pass took in no packet.
        const auto packets_before = c_.packets_taken_in();
        int got = 0;
        for (int is_stderr = 0; is_stderr < 2 && got == 0; ++is_stderr) {
            int waiting = ssh_channel_poll(ch_, is_stderr);
            if (waiting <= 0) continue;
            buf.resize(static_cast<std::size_t>(waiting));
            int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<std::uint32_t>(waiting), is_stderr);
            if (n > 0) got = n;
        }
        if (got == 0) {
            if (c_.packets_taken_in() == packets_before) return true;
            continue;
        }
        if (static_cast<std::size_t>(got) <= kReadChunk) {  // the usual case: the buffer itself goes
            buf.resize(static_cast<std::size_t>(got));
            held_.push_back(event::Output{std::move(buf)});
            buf = {};
        } else {
            for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kReadChunk) {
                auto end = buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + kReadChunk, got));
                held_.push_back(event::Output{{buf.begin() + static_cast<std::ptrdiff_t>(at), end}});
            }
        }
        if (!send_held()) return false;
    }
}

// Hands the held output to the session while it has room. False while some is still held (room
// is awaited) or the session is gone.
bool TerminalChannel::send_held() {
    while (!held_.empty()) {
        auto r = events_.try_send(held_.front());
        if (r == SendResult::Gone) {
            held_.clear();
            finish({"channel closed", exit_status(), true});
            return false;
        }
        if (r == SendResult::Full) {
            wait_for_room();
            return false;
        }
        held_.pop_front();
    }
    return true;
}

// The resume runs on the owner thread, and only while the connection still keeps this channel.
void TerminalChannel::wait_for_room() {
    std::weak_ptr<OwnerThread> thread = c_.owner;
    std::weak_ptr<TerminalChannel> self = weak_from_this();
    events_.when_room([thread, self] {
        if (auto t = thread.lock()) {
            auto resume = [self] {
                if (auto channel = self.lock()) channel->room_came();
            };
            t->run_detached(std::move(resume));  // a completion would wake one more thread
        }
    });
}

void TerminalChannel::room_came() {
    if (!c_.serving() || held_.empty()) return;
    if (send_held()) c_.serve();
}

std::optional<std::uint32_t> TerminalChannel::exit_status() {
    if (!ch_ || !ssh_channel_is_closed(ch_)) return last_exit_;
    int st = ssh_channel_get_exit_status(ch_);
    if (st >= 0) last_exit_ = static_cast<std::uint32_t>(st);
    return last_exit_;
}

// A server that ends the shell sends end-of-file or close first; a connection that ends without
// them dropped: the server died, the network went, or a jump host on the way did.
TerminalChannel::End TerminalChannel::terminal_end() {
    if (ssh_channel_is_eof(ch_)) return {"channel closed", exit_status(), true};
    if (auto hop = c_.chain_end_reason()) return {*hop, exit_status(), false};
    return {connection_lost(c_.session(), "the server"), exit_status(), false};
}

void TerminalChannel::finish(End end) {
    c_.stop_serving();
    if (!state_->advance(end.clean ? ConnectionState::ClosedClean : ConnectionState::Closed)) return;
    auto last = std::make_shared<std::deque<SessionEvent>>();
    last->push_back(event::Closed{end.reason, end.exit_status, end.clean});
    send_last_events(events_, std::move(last));
    if (c_.on_session_end) c_.on_session_end();
}

}  // namespace vrlq::ssh

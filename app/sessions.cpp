/*
 * Opens terminal sessions, streams their output to the page and answers the session, prompt, shell
 * and serial port commands. open_session turns an OpenSpec or a saved host into a LaunchSpec,
 * opens a transport on the blocking pool, registers the backend and a SessionFlow under one id,
 * then starts a pump. The pump takes events from the EventQueue, batches output into the channel
 * and stops reading while too many bytes are unacknowledged. session_ack lowers that count and
 * wakes the pump. close_session releases the flow before it closes the backend, so a held-back
 * pump can finish.
 */
#include "app/sessions.h"

#include "app/app_commands.h"
#include "app/paths.h"
#include "app/prompt_broker.h"
#include "core/runtime.h"
#include "proto/local.h"
#include "proto/profile.h"
#include "store/inventory.h"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <future>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

// ---- Reading the open spec ----------------------------------------------------------------------

namespace {

// An empty alias means the field has one spelling only.
struct SpecField {
    std::string_view name;
    std::string_view alias;
};
// The order is part of the format: it gives the positions of the array form, and OpenSpec::read
// addresses the fields by these indices. Moving an entry means changing the reads at its index
// too.
constexpr SpecField kSpecFields[] = {{"host", {}},          {"port", {}},         {"username", {}},
                                     {"cols", {}},          {"rows", {}},         {"auth", {}},
                                     {"key_path", "keyPath"}, {"host_id", "hostId"}, {"protocol", {}},
                                     {"remember_secret", "rememberSecret"}};
// The required fields must stay at the front of the table, since both the array length check and
// the missing field check treat them as a prefix.
constexpr std::size_t kRequiredSpecFields = 5;

}  // namespace

// Both accepted shapes are first reduced to one table of pointers into `v`, where null means the
// field was not given; the typed reads then run once for either shape. The pointers borrow from
// `v`, and unknown object keys are ignored.
OpenSpec OpenSpec::read(const Json& v) {
    std::vector<const Json*> f(std::size(kSpecFields), nullptr);
    if (v.is_array()) {
        if (v.size() > std::size(kSpecFields))
            throw ReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        // A short array is fine as long as the required prefix is there: with 7 elements, slots 7
        // to 9 stay null and read as unset.
        if (v.size() < kRequiredSpecFields)
            throw ReadError("invalid length " + std::to_string(v.size()) + ", expected struct OpenSpec with 10 elements");
        for (std::size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < std::size(kSpecFields); ++i) {
            auto& sf = kSpecFields[i];
            auto a = v.find(std::string(sf.name));
            auto b = sf.alias.empty() ? v.end() : v.find(std::string(sf.alias));
            // Giving both spellings, such as `key_path` and `keyPath`, is refused even if the
            // values agree, so neither one silently wins.
            if (a != v.end() && b != v.end()) throw ReadError("duplicate field `" + std::string(sf.name) + "`");
            if (a != v.end()) f[i] = &*a;
            else if (b != v.end()) f[i] = &*b;
        }
        for (std::size_t i = 0; i < kRequiredSpecFields; ++i)
            if (!f[i]) throw ReadError("missing field `" + std::string(kSpecFields[i].name) + "`");
    } else {
        throw_invalid_type(v, "struct OpenSpec");
    }
    // An absent field and an explicit null both become nullopt. The required fields do not go
    // through here, so a null there reaches the typed reader.
    auto opt = [&](std::size_t i, auto read) -> std::optional<decltype(read(v))> {
        if (!f[i] || f[i]->is_null()) return std::nullopt;
        return read(*f[i]);
    };
    OpenSpec s;
    s.host = read_string(*f[0]);
    s.port = read_u16(*f[1]);
    s.username = read_string(*f[2]);
    s.cols = read_u16(*f[3]);
    s.rows = read_u16(*f[4]);
    s.auth = opt(5, read_string);
    s.key_path = opt(6, read_string);
    s.host_id = opt(7, read_i64);
    s.protocol = opt(8, read_string);
    s.remember_secret = opt(9, read_bool);
    return s;
}

// ---- Page events ---------------------------------------------------------------------------------

void emit_id_state_event(Host& host, std::string_view event, const std::string& id, const std::string& text) {
    // A failed emit is dropped here, so telling the page about a state can never end the pump or
    // fail an open.
    try {
        Json p = Json::object();
        p["id"] = id;
        p["state"] = text;
        host.emit(event, std::move(p));
    } catch (...) {
    }
}

// Rounds to tenths of a millisecond by rounding whole units of 100 microseconds: 12345 becomes
// 123.45, then 123, then 12.3.
double latency_ms(std::uint64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; }

Json host_key_prompt_json(const HostKeyPrompt& p) {
    Json j = Json::object();
    j["host"] = p.host;
    j["port"] = p.port;
    j["algorithm"] = p.algorithm;
    j["fingerprint_sha256"] = p.fingerprint_sha256;
    j["changed"] = p.changed;
    return j;
}

namespace {

// Like emit_id_state_event, for payloads of other shapes: an exception from the emit must not
// escape into the pump's loop.
void emit_quietly(Host& host, std::string_view event, Json payload) {
    try {
        host.emit(event, std::move(payload));
    } catch (...) {
    }
}

// ---- Output pump -----------------------------------------------------------------------------------

class Pump {
public:
    Pump(Host& host, std::string id, std::shared_ptr<SessionFlow> flow, ByteChannel channel,
         std::optional<SessionLog> log)
        : host_(host), id_(std::move(id)), flow_(std::move(flow)), channel_(channel), log_(std::move(log)) {
        batch_.reserve(kBatchBytes);
    }

    // Hands the whole batch over and leaves a fresh reserved buffer behind. The deadline is
    // cleared even when there is nothing to send, otherwise the pump loop would find it expired
    // again on each pass. `counted` is false for the last bytes of a session, which no longer take
    // part in flow control.
    void send_batch(bool counted) {
        flush_at_.reset();
        if (batch_.empty()) return;
        std::vector<std::uint8_t> out;
        out.swap(batch_);
        batch_.reserve(kBatchBytes);
        send(std::move(out), counted);
    }

    void send(std::vector<std::uint8_t> bytes, bool counted) {
        // Counted before the send: an acknowledgement could otherwise arrive first, be clamped at
        // zero, and leave these bytes counted for good.
        if (counted) flow_->in_flight.fetch_add(bytes.size());
        try {
            channel_.send(std::move(bytes));
        } catch (...) {
        }
    }

    // False once the pump must end.
    bool handle(SessionEvent& ev) {
        // The overload of `on` is picked by the event's type, and its result is passed through;
        // only Closed answers false.
        return std::visit([this](auto& e) { return on(e); }, ev);
    }

    // When the partial batch must go out at the latest; unset while no output is waiting. The pump
    // loop reads it to choose how long to sleep.
    std::optional<std::chrono::steady_clock::time_point> flush_at_;

private:
    bool on(event::Connecting&) { state("connecting"); return true; }
    bool on(event::Authenticating&) { state("authenticating"); return true; }
    bool on(event::Output& o) {
        if (log_) log_->write(o.bytes);
        // A large chunk skips the copy into the batch, but only when the batch is empty; otherwise
        // it would overtake the older bytes waiting there.
        if (batch_.empty() && o.bytes.size() >= kBatchBytes) {
            send(std::move(o.bytes), true);
            return true;
        }
        // The deadline runs from the first bytes of a batch and is not moved by later ones, so a
        // steady trickle is still sent after one tick instead of being put off again and again.
        if (batch_.empty()) flush_at_ = std::chrono::steady_clock::now() + kFlushTick;
        batch_.insert(batch_.end(), o.bytes.begin(), o.bytes.end());
        if (batch_.size() >= kBatchBytes) send_batch(true);
        return true;
    }
    bool on(event::Banner&) { return true; }  // the banner is not shown
    bool on(event::HostKey& h) {
        Json p = Json::object();
        p["id"] = id_;
        p["prompt"] = host_key_prompt_json(h.prompt);
        emit_quietly(host_, "host_key", std::move(p));
        return true;
    }
    bool on(event::Opened&) { state("open"); return true; }
    bool on(event::Crypto& c) {
        Json p = Json::object();
        p["id"] = id_;
        p["kex"] = c.kex;
        p["cipher"] = c.cipher;
        p["mac"] = c.mac;
        p["hostKey"] = c.host_key;
        emit_quietly(host_, "session_crypto", std::move(p));
        return true;
    }
    bool on(event::Latency& l) {
        Json p = Json::object();
        p["id"] = id_;
        p["ms"] = latency_ms(l.micros);
        emit_quietly(host_, "session_latency", std::move(p));
        return true;
    }
    bool on(event::Closed& c) {
        // The page learns from the state whether the end was clean. What is left in the batch then
        // goes out uncounted, since nothing will be held back after this.
        state(c.clean ? "closed_clean" : "closed");
        send_batch(false);
        return false;
    }
    void state(const char* s) { emit_id_state_event(host_, "session_state", id_, s); }

    Host& host_;
    std::string id_;
    std::shared_ptr<SessionFlow> flow_;
    ByteChannel channel_;
    std::optional<SessionLog> log_;
    std::vector<std::uint8_t> batch_;
};

}  // namespace

// The checks in the loop are in order of priority: hold back, flush an expired batch, handle one
// event, end, sleep. All but `host` is taken by value because the coroutine outlives its caller;
// `host` must outlive the pump.
asio::awaitable<void> pump_session_output(Host& host, std::string id, std::shared_ptr<SessionFlow> flow,
                                          std::shared_ptr<EventQueue> queue, std::optional<SessionLog> log,
                                          ByteChannel channel) {
    using Clock = std::chrono::steady_clock;
    // The reference stays valid because this coroutine's own `flow` keeps the signal alive, even
    // after close_session has removed the flow from the registry.
    PumpSignal& signal = *flow->wake;
    Pump pump(host, id, flow, channel, std::move(log));
    std::deque<SessionEvent> taken;  // events taken from the queue and not handled yet
    queue->attach();
    for (;;) {
        // Not reading is what holds the output back: events stay in `taken` and in the queue, in
        // order. `released`, set by close_session, lifts the limit for good, so a closing session
        // does not wait for acknowledgements.
        if (!flow->released.load() && flow->in_flight.load() >= kHoldBackBytes) {
            // Held back: read nothing until the page acknowledges, but notice a transport that ended.
            if (taken.empty() && queue->ended()) {
                pump.send_batch(false);
                break;
            }
            // The wait is bounded so that the end of the queue is looked at again each tick, even
            // if nobody signals.
            co_await signal.wait_until(Clock::now() + kFlushTick);
            continue;
        }
        // Checked ahead of the events, so that a queue that never runs dry cannot delay a partial
        // batch past its deadline.
        if (pump.flush_at_ && Clock::now() >= *pump.flush_at_) {
            pump.send_batch(true);
            continue;
        }
        // New events are fetched only once the earlier ones are used up, which keeps their order.
        // One event is handled per pass, so the hold-back limit is checked again between any two
        // of them.
        if (!taken.empty() || queue->take_all(taken)) {
            SessionEvent ev = std::move(taken.front());
            taken.pop_front();
            if (!pump.handle(ev)) break;
            continue;
        }
        // Reached when the queue ended without a Closed event in it: the remaining output is still
        // sent, but no state is emitted.
        if (queue->ended()) {
            pump.send_batch(false);
            break;
        }
        // Idle with nothing pending costs no timer at all.
        co_await signal.wait_until(pump.flush_at_ ? *pump.flush_at_ : Clock::time_point::max());
    }
    queue->close_receiver();
}

void start_pump(App& app, std::string id, std::shared_ptr<SessionFlow> flow, std::shared_ptr<EventQueue> queue,
                std::optional<SessionLog> log, ByteChannel channel) {
    // Read before `flow` is moved into the coroutine below. The pump runs on the signal's own
    // strand, detached, so nobody waits for it or receives its result.
    auto strand = flow->wake->strand();
    asio::co_spawn(strand,
                   pump_session_output(app.host(), std::move(id), std::move(flow), std::move(queue), std::move(log),
                                       channel),
                   asio::detached);
}

// ---- Opening -------------------------------------------------------------------------------------

namespace {

// Secrets are not carried in the result, only references that name what to ask for: user `ann` on
// host `box` gives `ask:password:ann@box`. Any unrecognised word falls through to password
// authentication.
AuthMethod auth_method(const std::string& word, const std::optional<std::string>& key_path, const std::string& user,
                       const std::string& host) {
    AuthMethod m;
    if (word == "keyboard-interactive") {
        m.kind = AuthMethod::Kind::KeyboardInteractive;
    } else if (word == "agent") {
        m.kind = AuthMethod::Kind::Agent;
    } else if (word == "key") {
        // Refused here, before a transport is opened, because both the path and the passphrase
        // reference are built from the key file.
        if (!key_path || key_path->empty()) throw Error("key authentication is selected but no key file is set");
        m.kind = AuthMethod::Kind::PrivateKey;
        m.path = *key_path;
        m.passphrase_ref = "ask:passphrase:" + *key_path;
    } else {
        m.kind = AuthMethod::Kind::Password;
        m.secret_ref = "ask:password:" + user + "@" + host;
    }
    return m;
}

// The transports that are not built yet fail in one plain sentence.
std::shared_ptr<SessionBackend> open_transport(App& app, const LaunchSpec& spec, EventSender events) {
    switch (spec.protocol) {
        case Protocol::Local: return open_local_session(app.runtime(), spec, std::move(events));
        case Protocol::Ssh: throw SessionError::connect("SSH sessions are not available in this build yet");
        case Protocol::Telnet:
        case Protocol::Raw: throw SessionError::connect("Telnet and raw TCP sessions are not available in this build yet");
        case Protocol::Serial: throw SessionError::connect("serial sessions are not available in this build yet");
    }
    // Only reached if `protocol` holds a value outside the enumerators, as each case above returns
    // or throws.
    throw SessionError::connect("unknown protocol");
}

// Clamps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t cap_u16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

// Everything but the size and the authentication comes from the saved host and its settings.
LaunchSpec launch_from_saved_host(const store::HostRow& row, const ResolvedProfile& p) {
    LaunchSpec l;
    l.host = row.hostname;
    l.user = row.username;
    l.port = row.port;
    l.protocol = protocol_from_word(row.protocol);
    l.term_type = p.term_type;
    l.address_family = p.address_family;
    l.remote_command = p.remote_command;
    l.keepalive_secs = p.keepalive_secs;
    l.connect_timeout_secs = p.connect_timeout_secs;
    l.tcp_nodelay = p.tcp_nodelay;
    l.compression = p.compression;
    l.dont_start_shell = p.dont_start_shell;
    l.tcp_keepalives = p.tcp_keepalives;
    // Filled by position: local forwards, remote forwards, the dynamic port, then whether forwards
    // accept remote clients. A forward that is not set becomes an empty string.
    l.forwards = {p.local_forwards.value_or(""), p.remote_forwards.value_or(""), cap_u16(p.dynamic_forward_port),
                  p.forwards_accept_remote};
    l.serial.parity = p.serial_parity;
    l.serial.flow_control = p.serial_flow_control;
    l.serial.baud = p.serial_baud;
    // Limited before narrowing to 8 bits: 300 becomes 8, where a bare cast would give 44. Only the
    // upper end is limited, so smaller values pass through unchanged.
    l.serial.data_bits = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.serial_data_bits, 8));
    l.serial.stop_bits = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.serial_stop_bits, 2));
    auto& o = l.ssh_options;
    o.cipher_preference = p.cipher_preference;
    o.kex_preference = p.kex_preference;
    o.hostkey_preference = p.hostkey_preference;
    o.remote_locale = p.remote_locale.value_or("");
    o.terminal_modes = p.terminal_modes.value_or("");
    o.x11_display = p.x11_display.value_or("");
    o.rekey_time_mins = p.rekey_time_mins;
    o.rekey_data_mb = p.rekey_data_mb;
    o.remote_command_pty = p.remote_command_pty;
    o.banner_display = p.banner_display;
    o.allow_agent_forwarding = p.allow_agent_forwarding;
    o.try_agent_first = p.try_agent_first;
    o.prefer_keyboard_interactive = p.prefer_keyboard_interactive;
    o.strict_host_key_checking = p.strict_host_key_checking;
    o.x11_forwarding = p.x11_forwarding;
    // The proxy kind and the jump hosts are read by the proxy and SSH clients' own parsers.
    l.proxy.host = p.proxy_host.value_or("");
    // Without a user name no password reference is set. The reference contains the proxy's host,
    // so it must be built after `l.proxy.host` is assigned, and its suffix keeps it distinct from
    // a login on the same host: `ask:password:ann@gate:1080 (proxy)`.
    if (p.proxy_username && !p.proxy_username->empty()) {
        l.proxy.username = *p.proxy_username;
        l.proxy.password_ref = "ask:password:" + *p.proxy_username + "@" + l.proxy.host + ":" +
                               std::to_string(p.proxy_port) + " (proxy)";
    }
    l.proxy.exclude = p.proxy_exclude.value_or("");
    l.proxy.port = cap_u16(p.proxy_port);
    // Whitespace is dropped and case ignored, so ` Proxy ` reads as `proxy`. Any other word,
    // including an empty one, selects Auto.
    std::string dns;
    for (char c : p.proxy_dns)
        if (!std::isspace(static_cast<unsigned char>(c))) dns += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    l.proxy.dns = dns == "local" ? ProxyDns::Local : dns == "proxy" ? ProxyDns::Proxy : ProxyDns::Auto;
    return l;
}

}  // namespace

// Nothing is registered until the transport has opened, so a failed open leaves no entry to clean
// up; the caller gets the exception.
asio::awaitable<std::string> open_session(App& app, OpenSpec spec, ByteChannel channel) {
    auto& registry = *app.states().sessions;
    // fetch_add returns the old value, so the first id is `s1`. An id used by a failed open is not
    // given out again.
    std::string id = "s" + std::to_string(registry.next_id.fetch_add(1) + 1);

    LaunchSpec launch;
    std::optional<LogMode> log_mode;  // only saved hosts are logged
    // With a host id, the address, user, port, protocol and authentication in the request are
    // ignored in favour of the saved ones. Only the size is taken from the request in both
    // branches.
    if (spec.host_id) {
        auto db = app.states().db;
        store::HostRow row;
        ResolvedProfile profile;
        {
            // Both reads happen under one lock, so the row and its settings belong together. The
            // lock is released before the transport opens, which may take long.
            auto g = co_await db->lock.lock();
            row = store::read_host(db->conn, *spec.host_id);
            profile = store::resolve_host_profile(db->conn, *spec.host_id);
        }
        launch = launch_from_saved_host(row, profile);
        // Must follow launch_from_saved_host, as the password reference is built from the user and
        // host it filled in.
        launch.auth = auth_method(profile.auth_method, profile.key_file, launch.user, launch.host);
        log_mode = log_mode_from_word(profile.log_mode);
    } else {
        launch.host = spec.host;
        launch.user = spec.username;
        launch.port = spec.port;
        launch.protocol = protocol_from_word(spec.protocol.value_or("ssh"));
        launch.auth = auth_method(spec.auth.value_or("password"), spec.key_path, launch.user, launch.host);
    }
    launch.cols = spec.cols;
    launch.rows = spec.rows;

    std::optional<SessionLog> log;
    // Logging is optional: if the log cannot be opened, the reason goes to stderr and the session
    // opens without it.
    if (log_mode) {
        try {
            log.emplace(SessionLog::open(app_data_dir() / "logs", *log_mode, launch.host, launch.cols, launch.rows));
            emit_id_state_event(app.host(), "session_note", id, "logging to " + log->path().string());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Vorlantique: session log unavailable: %s\n", e.what());
        }
    }

    // The queue and the flow share this one signal, so the pump has a single place to wait for
    // both new events and acknowledgements.
    auto signal = std::make_shared<PumpSignal>(app.runtime().executor());
    auto queue = std::make_shared<EventQueue>(signal);
    std::shared_ptr<SessionBackend> backend;
    {
        EventSender sender(queue);
        // Opening forks and probes the file system: keep it off the runtime's workers.
        auto open = [&app, &launch, sender] { return open_transport(app, launch, sender); };
        // The lambda refers to `launch` in this coroutine's frame, which is sound because the
        // frame stays suspended here until the pool is done.
        backend = co_await on_pool(app.runtime().blocking_pool(), std::move(open));
    }

    auto flow = std::make_shared<SessionFlow>(signal);
    {
        auto g = co_await registry.handles_lock.lock();
        registry.handles[id] = backend;
    }
    {
        auto g = co_await registry.flows_lock.lock();
        registry.flows[id] = flow;
    }
    // Started last, so that the flow is already registered when the page acknowledges the first
    // output. An acknowledgement for an unknown id would be dropped and its bytes would stay
    // counted.
    start_pump(app, id, std::move(flow), std::move(queue), std::move(log), channel);
    co_return id;
}

// ---- Commands --------------------------------------------------------------------------------------

namespace {

// Returns a shared owner and gives up the lock, so a slow write does not block other sessions, and
// a session closed meanwhile stays alive until the caller is done with it.
asio::awaitable<std::shared_ptr<SessionBackend>> find_session(SessionRegistry& r, const std::string& id) {
    auto g = co_await r.handles_lock.lock();
    auto it = r.handles.find(id);
    if (it == r.handles.end()) throw Error("no such session");
    co_return it->second;
}

asio::awaitable<Json> session_open(Args& a) {
    a.sessions();
    a.prompts();
    a.db();
    a.files();
    a.vault();
    auto spec = a.record<OpenSpec>("spec");
    auto channel = a.channel("channel");
    co_return co_await open_session(a.app(), std::move(spec), channel);
}

asio::awaitable<Json> session_ack(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto bytes = a.uinteger("bytes");
    std::shared_ptr<SessionFlow> flow;
    {
        auto g = co_await reg->flows_lock.lock();
        auto it = reg->flows.find(id);
        // An acknowledgement can still be on its way when its session closes, so an unknown id is
        // not an error here, unlike in find_session.
        if (it == reg->flows.end()) co_return nullptr;
        flow = it->second;
    }
    std::uint64_t cur = flow->in_flight.load();
    // Subtracts without going below zero: 100 in flight and 300 acknowledged gives 0, not a huge
    // unsigned number that would hold the pump back. A failed exchange reloads `cur`, so bytes the
    // pump adds meanwhile are kept.
    while (!flow->in_flight.compare_exchange_weak(cur, cur < bytes ? 0 : cur - bytes)) {}
    // The pump may be asleep in its hold-back wait; this lets it go on at once instead of at the
    // next tick.
    flow->wake->notify();
    co_return nullptr;
}

asio::awaitable<Json> session_write(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto data = a.text("data");
    auto backend = co_await find_session(*reg, id);
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    co_await backend->write(std::move(bytes));
    co_return nullptr;
}

asio::awaitable<Json> session_resize(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto cols = a.small_uinteger("cols");
    auto rows = a.small_uinteger("rows");
    auto backend = co_await find_session(*reg, id);
    co_await backend->resize(cols, rows);
    co_return nullptr;
}

// Each lock is released before the next is taken, so no two are held together. An id that is not
// registered is skipped at each step, which makes a second close harmless.
asio::awaitable<void> close_session(SessionRegistry& reg, FileHandles& files, const std::string& id) {
    {
        auto g = co_await files.ssh_lock.lock();
        files.ssh.erase(id);
    }
    {
        auto g = co_await files.sftp_lock.lock();
        files.sftp.erase(id);
    }
    {
        auto g = co_await reg.flows_lock.lock();
        if (auto it = reg.flows.find(id); it != reg.flows.end()) {
            // The flag is set before the wake-up so that the pump, once awake, sees that the limit
            // is gone and drains what is left.
            it->second->released.store(true);
            it->second->in_flight.exchange(0);
            it->second->wake->notify();
            reg.flows.erase(it);
        }
    }
    std::shared_ptr<SessionBackend> backend;
    {
        auto g = co_await reg.handles_lock.lock();
        if (auto it = reg.handles.find(id); it != reg.handles.end()) {
            // Moved out and erased under the lock, so if two closes race, only one of them gets
            // the backend to close.
            backend = std::move(it->second);
            reg.handles.erase(it);
        }
    }
    // Closed outside the lock: a close that hangs must not stop the other sessions.
    if (backend) co_await backend->close();
}

asio::awaitable<Json> session_close(Args& a) {
    auto reg = a.sessions();
    auto files = a.files();
    auto id = a.text("id");
    co_await close_session(*reg, *files, id);
    co_return nullptr;
}

asio::awaitable<Json> prompt_respond(Args& a) {
    auto slot = a.prompts();
    auto nonce = a.text("nonce");
    auto response = a.record<PromptResponse>("response");
    // Held until the broker has answered, so the broker cannot be replaced under this lock during
    // the call.
    auto g = co_await slot->lock.lock();
    if (!slot->broker) throw Error("no active prompt broker");
    co_return slot->broker->respond(nonce, std::move(response));
}

Json local_shells(Args&) {
    // Asked once, as it is a property of this process and so the same for each shell in the list.
    bool elevated = is_process_elevated();
    Json out = Json::array();
    for (auto& s : detect_local_shells()) {
        Json e = Json::object();
        e["id"] = s.id;
        e["label"] = s.label;
        e["elevated"] = elevated;
        out.push_back(std::move(e));
    }
    return out;
}

// Ports sort by their trailing number (COM2 before COM10, names without one last), then by name.
std::pair<std::uint64_t, std::string> port_sort_key(const std::string& name) {
    // Walks back over the trailing digits: `COM10` stops at index 3 and gives {10, `COM10`}. A
    // name without digits keeps the largest 32-bit value and so sorts last.
    std::size_t start = name.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    std::uint64_t n = 4294967295u;
    // Ten digits always fit in 64 bits, so stoull cannot overflow. Longer numbers, and those above
    // the 32-bit limit, sort with the names that have none.
    if (start < name.size() && name.size() - start <= 10) {
        std::uint64_t v = std::stoull(name.substr(start));
        if (v <= 4294967295u) n = v;
    }
    return {n, name};
}

// A null pointer, which libserialport returns for a missing description, gives an empty string, as
// does text that is all whitespace.
std::string trimmed(const char* text) {
    std::string t = text ? text : "";
    auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
}

// "name · product (maker)" for USB adapters, "name · Bluetooth", else the bare name.
std::string port_label(sp_port* port, const std::string& name) {
    const std::string dot = " \u00b7 ";
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: {
            std::string product = trimmed(sp_get_port_usb_product(port));
            std::string maker = trimmed(sp_get_port_usb_manufacturer(port));
            if (!product.empty() && !maker.empty()) return name + dot + product + " (" + maker + ")";
            // Exactly one of the two is set at this point, so joining them yields that one.
            if (!product.empty() || !maker.empty()) return name + dot + product + maker;
            return name;
        }
        case SP_TRANSPORT_BLUETOOTH: return name + dot + "Bluetooth";
        default: return name;
    }
}

Json serial_ports(Args&) {
    std::vector<std::pair<std::string, std::string>> ports;
    sp_port** list = nullptr;
    // If the ports cannot be listed, the answer is an empty array, not an error. The list ends
    // with a null pointer, and names and labels are copied into strings before it is freed.
    if (sp_list_ports(&list) == SP_OK) {
        for (sp_port** p = list; *p; ++p)
            if (const char* name = sp_get_port_name(*p)) ports.emplace_back(name, port_label(*p, name));
        sp_free_port_list(list);
    }
    std::stable_sort(ports.begin(), ports.end(),
                     [](auto& x, auto& y) { return port_sort_key(x.first) < port_sort_key(y.first); });
    Json out = Json::array();
    for (auto& [name, label] : ports) out.push_back(Json{{"name", name}, {"label", label}});
    return out;
}

}  // namespace

// Writes and resizes are registered as ordered by `id`, because keystrokes of one session must
// reach it in the order they were typed. The commands added as sync return their Json directly and
// do not suspend.
void register_session_commands(CommandTable& t) {
    t.add_async("session_open", session_open);
    t.add_async("session_ack", session_ack);
    t.add_ordered("session_write", "id", session_write);
    t.add_ordered("session_resize", "id", session_resize);
    t.add_async("session_close", session_close);
    t.add_async("prompt_respond", prompt_respond);
    t.add_sync("local_shells", local_shells);
    t.add_sync("serial_ports", serial_ports);
}

// Blocks the calling thread until the closes are done, so the runtime must still be running and
// must not depend on this thread to make progress.
void close_all_sessions(App& app) {
    auto reg = app.states().sessions;
    auto files = app.states().files;
    auto done = asio::co_spawn(
        app.runtime().executor(),
        [reg, files]() -> asio::awaitable<void> {
            // The ids are copied first because close_session takes the same lock and erases from
            // the map. A session registered after this copy is not closed.
            std::vector<std::string> ids;
            {
                auto g = co_await reg->handles_lock.lock();
                for (auto& [id, _] : reg->handles) ids.push_back(id);
            }
            for (auto& id : ids) {
                // Caught for each session, so one failing close does not keep the rest open. They
                // are closed one after another.
                try {
                    co_await close_session(*reg, *files, id);
                } catch (...) {
                }
            }
        },
        asio::use_future);
    done.wait();
}

}  // namespace vrlq

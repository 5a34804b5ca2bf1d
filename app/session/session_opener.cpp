#include "app/session/session_opener.h"

#include "app/bridge/args.h"
#include "app/session/output_pump.h"
#include "app/paths.h"
#include "app/secrets.h"
#include "app/session/session_events.h"
#include "app/session/transports.h"
#include "core/diagnostic.h"
#include "core/user_paths.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <variant>

namespace vrlq {

namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint32_t kMaxDataBits = 8;
constexpr std::uint32_t kMaxStopBits = 2;

// "~/" at the start of a key path is the home folder, as in every OpenSSH tool.
std::string expand_home(const std::string& path) {
    if (!path.starts_with("~/")) return path;
    auto home = home_dir();
    return home ? (*home / path.substr(2)).string() : path;
}

AuthMethod auth_method(const std::string& word, const std::optional<std::string>& key_path, const std::string& user,
                       const std::string& host) {
    AuthMethod m;
    if (word == "keyboard-interactive") {
        m.kind = AuthMethod::Kind::KeyboardInteractive;
    } else if (word == "agent") {
        m.kind = AuthMethod::Kind::Agent;
    } else if (word == "key") {
        if (!key_path || key_path->empty()) throw Error("key authentication is selected but no key file is set");
        m.kind = AuthMethod::Kind::PrivateKey;
        m.path = expand_home(*key_path);
        m.passphrase_ref = "ask:passphrase:" + m.path;
    } else {
        m.kind = AuthMethod::Kind::Password;
        m.secret_ref = "ask:password:" + user + "@" + host;
    }
    return m;
}

std::uint16_t cap_port(std::uint32_t v) { return static_cast<std::uint16_t>(std::min(v, kMaxPort)); }

// Everything but the size and the authentication comes from the saved host and its settings.
void fill_from_saved_host(LaunchSpec& l, const store::HostRow& row, const ResolvedProfile& p) {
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
    l.forwards = {p.local_forwards.value_or(""), p.remote_forwards.value_or(""), cap_port(p.dynamic_forward_port),
                  p.forwards_accept_remote};
    l.serial.parity = p.serial_parity;
    l.serial.flow_control = p.serial_flow_control;
    l.serial.baud = p.serial_baud;
    l.serial.data_bits = static_cast<std::uint8_t>(std::min(p.serial_data_bits, kMaxDataBits));
    l.serial.stop_bits = static_cast<std::uint8_t>(std::min(p.serial_stop_bits, kMaxStopBits));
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
    // The jump hosts are read by the SSH client's own parser.
    l.proxy.host = p.proxy_host.value_or("");
    l.proxy.port = cap_port(p.proxy_port);
    if (p.proxy_username && !p.proxy_username->empty()) {
        l.proxy.username = *p.proxy_username;
        l.proxy.password_ref = proxy_password_ref(*p.proxy_username, l.proxy.host, l.proxy.port);
    }
    l.proxy.exclude = p.proxy_exclude.value_or("");
    l.proxy.dns = parse_proxy_dns(p.proxy_dns);
    l.proxy.kind = parse_proxy_kind(p.proxy_type);
}

std::optional<SessionLog> open_log(App& app, const std::string& id, LogMode mode, const LaunchSpec& launch) {
    try {
        auto log = SessionLog::open(app_data_dir() / "logs", mode, launch.host, launch.cols, launch.rows);
        emit_session_note(app.host(), id, "logging to " + log.path().string());
        return log;
    } catch (const std::exception& e) {
        print_diagnostic(std::string("session log unavailable: ") + e.what());
        return std::nullopt;
    }
}

// The prompt broker, made by the first session of the run and shared by every later one.
asio::awaitable<std::shared_ptr<PromptBroker>> prompt_broker(App& app) {
    auto slot = app.states().prompts;
    auto g = co_await slot->lock.lock();
    if (!slot->broker) {
        Host* host = &app.host();
        slot->broker = std::make_shared<PromptBroker>([host](const Json& p) { host->emit("prompt", p); });
    }
    co_return slot->broker;
}

}  // namespace

LaunchSpec make_launch_spec(const OpenSpec& spec, const SavedHost* saved) {
    LaunchSpec l;  // its initial values are those of a session without a saved host
    if (saved) {
        fill_from_saved_host(l, saved->row, saved->settings);
        l.auth = auth_method(saved->settings.auth_method, saved->settings.key_file, l.user, l.host);
    } else {
        l.host = spec.host;
        l.user = spec.username;
        l.port = spec.port;
        l.protocol = protocol_from_word(spec.protocol.value_or("ssh"));
        l.auth = auth_method(spec.auth.value_or("password"), spec.key_path, l.user, l.host);
    }
    l.cols = spec.cols;
    l.rows = spec.rows;
    return l;
}

namespace {

constexpr const char* kClosedWhileOpening = "the session was closed while it was connecting";

// The open's failure as a value: asio's `||` waits for the first to succeed, so a failed open
// must complete normally to end the race.
asio::awaitable<std::variant<std::shared_ptr<SessionBackend>, std::exception_ptr>> open_or_failure(TransportOpen& open) {
    try {
        co_return co_await open_transport(open);
    } catch (...) {
        co_return std::current_exception();
    }
}

// The transport's open, or a failure once the page closed the session meanwhile.
asio::awaitable<std::shared_ptr<SessionBackend>> open_unless_cancelled(TransportOpen& open) {
    using namespace asio::experimental::awaitable_operators;
    auto done = co_await race_on_strand(open_or_failure(open) || open.attempt->until_cancelled());
    if (std::holds_alternative<std::monostate>(done)) throw SessionError::connect(kClosedWhileOpening);
    if (auto* failure = std::get_if<std::exception_ptr>(&done)) {
        // Closing the tab shuts the socket a libssh wait holds, and that wait can fail before the
        // cancellation itself completes the race: the failure is then the close's.
        if (open.attempt->cancelled()) throw SessionError::connect(kClosedWhileOpening);
        std::rethrow_exception(*failure);
    }
    co_return std::get<std::shared_ptr<SessionBackend>>(std::move(done));
}

// The session opened and registered under `id`, unless the page closed it meanwhile.
asio::awaitable<void> open_registered(App& app, const std::string& id, OpenSpec spec, ByteChannel channel,
                                      std::shared_ptr<OpenAttempt> attempt) {
    auto& registry = *app.states().sessions;
    std::optional<SavedHost> saved;
    if (spec.host_id) {
        auto db = app.states().db;
        auto g = co_await db->lock.lock();
        saved = SavedHost{store::read_host(db->conn, *spec.host_id), store::resolve_host_profile(db->conn, *spec.host_id)};
    }
    const LaunchSpec launch = make_launch_spec(spec, saved ? &*saved : nullptr);
    // Only saved hosts are logged; a session without one reads no settings layer at all.
    const ResolvedProfile settings = saved ? saved->settings : resolve_profile({});
    auto mode = saved ? log_mode_from_word(saved->settings.log_mode) : std::nullopt;
    std::optional<SessionLog> log = mode ? open_log(app, id, *mode, launch) : std::nullopt;

    auto signal = std::make_shared<PumpSignal>(app.runtime().executor());
    auto queue = std::make_shared<EventQueue>(signal);
    // Whatever the protocol, the session's secrets come from the vault, else from the user.
    auto broker = co_await prompt_broker(app);
    auto credentials = std::make_shared<AuthPrompter>(std::make_shared<SecretAsker>(broker), app.states().vault,
                                                      app.states().db, spec.remember_secret.value_or(false));
    std::shared_ptr<SessionBackend> backend;
    {
        TransportOpen open{app.runtime(), launch, settings, EventSender(queue), std::move(credentials),
                           [broker](Prompt p) { return broker->ask(std::move(p)); }, attempt};
        backend = co_await open_unless_cancelled(open);
    }

    auto flow = std::make_shared<SessionFlow>(signal);
    bool closed_meanwhile = false;
    {
        auto g = co_await registry.handles_lock.lock();
        closed_meanwhile = attempt->cancelled();
        if (!closed_meanwhile) registry.handles[id] = backend;
        registry.opening.erase(id);
    }
    if (closed_meanwhile) {
        // The page closed the session as the open succeeded: it ends at once.
        co_await backend->close();
        throw SessionError::connect(kClosedWhileOpening);
    }
    {
        auto g = co_await registry.flows_lock.lock();
        registry.flows[id] = flow;
    }
    start_pump(app, id, std::move(flow), std::move(queue), std::move(log), channel);
}

}  // namespace

asio::awaitable<std::string> open_session(App& app, OpenSpec spec, ByteChannel channel) {
    auto& registry = *app.states().sessions;
    std::string id = "s" + std::to_string(registry.next_id.fetch_add(1) + 1);
    // Known to the page before the open answers, so that closing the tab can end the attempt.
    auto attempt = std::make_shared<OpenAttempt>(app.runtime().executor());
    {
        auto g = co_await registry.handles_lock.lock();
        registry.opening[id] = attempt;
    }
    emit_session_opening(app.host(), id, channel_handle(channel.id()));
    std::exception_ptr failed;
    try {
        co_await open_registered(app, id, std::move(spec), channel, attempt);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        {
            auto g = co_await registry.handles_lock.lock();
            registry.opening.erase(id);
        }
        std::rethrow_exception(failed);
    }
    co_return id;
}

}  // namespace vrlq

#include "app/session/session_opener.h"

#include "app/bridge/args.h"
#include "app/bridge/wire.h"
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
        m.secret_ref = password_secret_ref(user, host);
    }
    return m;
}

std::optional<SessionLog> open_log(App& app, const std::string& id, LogMode mode, const LaunchSpec& launch) {
    try {
        auto log = SessionLog::open(app_data_dir() / "logs", mode, launch.host, launch.cols, launch.rows);
        emit_session_note(app.host(), id, "logging to " + log.path().string());
        return log;
    } catch (const std::exception& e) {
        // Said in the tab too, as a log that stops later is: the user asked for a log.
        std::string failure = std::string("session log unavailable: ") + e.what();
        print_diagnostic(failure);
        emit_session_note(app.host(), id, failure);
        return std::nullopt;
    }
}

// The prompt broker, made by the first session of the run and shared by every later one.
asio::awaitable<std::shared_ptr<PromptBroker>> prompt_broker(App& app) {
    auto slot = app.states().prompts;
    auto g = co_await slot->lock.lock();
    if (!slot->broker) {
        Host* host = &app.host();
        slot->broker = std::make_shared<PromptBroker>([host](const Json& p) { host->emit(wire::kPrompt, p); });
    }
    co_return slot->broker;
}

}  // namespace

LaunchSpec make_launch_spec(const OpenSpec& spec, const SavedHost* saved) {
    LaunchSpec l;
    if (saved) {
        l.host = saved->row.hostname;
        l.user = saved->row.username;
        l.port = saved->row.port;
        l.protocol = protocol_from_word(saved->row.protocol);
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

ResolvedProfile session_settings(const SavedHost* saved) {
    if (saved) return saved->settings;
    // No settings layer is read, not even the global one: the built-in defaults, except that the
    // agent is not tried first and the SSH library keeps its own algorithm order.
    ResolvedProfile s = resolve_profile({});
    s.try_agent_first = false;
    s.cipher_preference.clear();
    s.kex_preference.clear();
    s.hostkey_preference.clear();
    return s;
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

// The transport opened and registered under `id`, unless the page closed it meanwhile.
asio::awaitable<void> open_backend(SessionRegistry& registry, const std::string& id, TransportOpen& open,
                                   EventQueue& queue) {
    std::shared_ptr<SessionBackend> backend = co_await open_unless_cancelled(open);
    bool closed_meanwhile = false;
    {
        auto g = co_await registry.handles_lock.lock();
        closed_meanwhile = open.attempt->cancelled();
        if (!closed_meanwhile) registry.handles[id] = backend;
        registry.opening.erase(id);
    }
    if (closed_meanwhile) {
        // The page closed the session as the open succeeded: it ends at once, and like any failed
        // open it tells the page no state.
        queue.end_sending();
        co_await backend->close();
        throw SessionError::connect(kClosedWhileOpening);
    }
}

// The session opened and registered under `id`, its output pump running, unless the page closed
// it meanwhile. The pump and the flow start with the open, so that the page draws (and
// acknowledges) what the transport reports before the login, such as a server's banner.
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
    const ResolvedProfile settings = session_settings(saved ? &*saved : nullptr);
    // Only saved hosts are logged.
    auto mode = saved ? log_mode_from_word(saved->settings.log_mode) : std::nullopt;
    std::optional<SessionLog> log = mode ? open_log(app, id, *mode, launch) : std::nullopt;

    auto signal = std::make_shared<PumpSignal>(app.runtime().executor());
    auto queue = std::make_shared<EventQueue>(signal);
    // Whatever the protocol, the session's secrets come from the vault, else from the user.
    auto broker = co_await prompt_broker(app);
    auto credentials = std::make_shared<AuthPrompter>(std::make_shared<SecretAsker>(broker), app.states().vault,
                                                      app.states().db, spec.remember_secret.value_or(false));

    auto flow = std::make_shared<SessionFlow>(signal);
    flow->queue = queue;
    {
        auto g = co_await registry.flows_lock.lock();
        registry.flows[id] = flow;
    }
    EventSender events(queue);  // made first: a queue without senders would end the pump at once
    auto pump_ended = start_pump(app, id, launch.protocol, flow, queue, std::move(log), channel);
    std::exception_ptr failed;
    try {
        TransportOpen open{app.runtime(), launch, settings, std::move(events), std::move(credentials),
                           [broker](Prompt p) { return broker->ask(std::move(p)); }, attempt};
        co_await open_backend(registry, id, open, *queue);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) {
        queue->attach();
        co_return;
    }
    // What the transport reported reaches the page before the failure does; nobody acknowledges
    // it any more, and senders the failed transport still holds are not waited for.
    queue->end_sending();
    flow->released.store(true);
    flow->wake->notify();
    co_await pump_ended->async_receive(asio::use_awaitable);
    {
        auto g = co_await registry.flows_lock.lock();
        if (auto it = registry.flows.find(id); it != registry.flows.end() && it->second == flow) registry.flows.erase(it);
    }
    std::rethrow_exception(failed);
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

#include "app/sessions.h"

#include "app/app_commands.h"
#include "app/bridge/wire.h"
#include "app/prompt_broker.h"
#include "app/session/session_opener.h"
#include "core/text.h"
#include "proto/local.h"
#include "proto/serial_ports.h"
#include "ssh/connection.h"
#include "ssh/transport.h"

#include <future>
#include <limits>

namespace vrlq {

namespace {

// The session a write or resize goes to. One that arrived before the session was closed (it
// waited behind another write of that session) is told that the session is closed.
asio::awaitable<std::shared_ptr<SessionBackend>> find_session(SessionRegistry& r, const std::string& id,
                                                              std::uint64_t arrival) {
    auto g = co_await r.handles_lock.lock();
    if (auto it = r.handles.find(id); it != r.handles.end()) co_return it->second;
    if (auto closed = r.closed_at.find(id); closed != r.closed_at.end()) {
        if (arrival < closed->second) throw SessionError::closed();
        r.closed_at.erase(closed);  // calls of one session run in arrival order: none earlier is left
    }
    throw Error("no such session");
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
        if (it == reg->flows.end()) co_return nullptr;
        flow = it->second;
    }
    flow->acknowledge(bytes);
    co_return nullptr;
}

// `data` is text, written as UTF-8; with `binary` each of its characters is one byte (U+0000 to
// U+00FF): the emulator's mouse reports in their first encoding carry columns and rows past 95 as
// bytes 0x80 to 0xFF, which are no UTF-8.
asio::awaitable<Json> session_write(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto data = a.text("data");
    if (a.opt_flag("binary").value_or(false)) {
        auto raw = latin1_bytes(data);
        if (!raw) throw Error(wire::invalid_args("data", a.command(), "a character above `U+00FF` in binary data"));
        data = std::move(*raw);
    }
    auto backend = co_await find_session(*reg, id, a.arrival());
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    // Before the write: output that comes after it (the prompt) is never dropped.
    if (data.find(kInterrupt) != std::string::npos) {
        auto g = co_await reg->flows_lock.lock();
        if (auto it = reg->flows.find(id); it != reg->flows.end()) it->second->interrupt();
    }
    co_await backend->write(std::move(bytes));
    co_return nullptr;
}

asio::awaitable<Json> session_resize(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto cols = a.small_uinteger("cols");
    auto rows = a.small_uinteger("rows");
    auto backend = co_await find_session(*reg, id, a.arrival());
    co_await backend->resize(cols, rows);
    co_return nullptr;
}

// `arrival`: when the close was asked for (writes that arrived before it answer that the session
// is closed).
asio::awaitable<void> close_session(SessionRegistry& reg, FileHandles& files, const std::string& id,
                                    std::uint64_t arrival) {
    {
        auto g = co_await reg.flows_lock.lock();
        if (auto it = reg.flows.find(id); it != reg.flows.end()) {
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
            backend = std::move(it->second);
            reg.handles.erase(it);
            reg.closed_at[id] = arrival;
        } else if (auto opening = reg.opening.find(id); opening != reg.opening.end()) {
            opening->second->cancel();  // its open answers the failure
        }
    }
    {
        // After the registry: a file command that comes later finds no connection to open one on.
        auto g = co_await files.sftp_lock.lock();
        files.sftp.erase(id);
    }
    // Closed outside the lock: a close that hangs must not stop the other sessions.
    if (backend) co_await backend->close();
}

asio::awaitable<Json> session_close(Args& a) {
    auto reg = a.sessions();
    auto files = a.files();
    auto id = a.text("id");
    co_await close_session(*reg, *files, id, a.arrival());
    co_return nullptr;
}

asio::awaitable<Json> prompt_respond(Args& a) {
    auto slot = a.prompts();
    auto nonce = a.text("nonce");
    auto response = a.record<PromptResponse>("response");
    auto g = co_await slot->lock.lock();
    if (!slot->broker) throw Error("no active prompt broker");
    co_return slot->broker->respond(nonce, std::move(response));
}

Json local_shells(Args&) { return local_shell_list(); }

Json serial_ports(Args&) {
    Json out = Json::array();
    for (auto& p : list_serial_ports()) out.push_back(Json{{"name", p.name}, {"label", p.label}});
    return out;
}

// Whether the connection still runs; a connection whose thread has stopped has ended.
struct StillServing {
    ssh::Connection* connection;
    bool operator()() const { return connection->serving(); }
};

}  // namespace

asio::awaitable<std::shared_ptr<ssh::Connection>> session_ssh_connection(SessionRegistry& reg, const std::string& id,
                                                                         std::string not_open) {
    std::shared_ptr<SessionBackend> backend;
    {
        auto g = co_await reg.handles_lock.lock();
        if (auto it = reg.handles.find(id); it != reg.handles.end()) backend = it->second;
    }
    if (!is_ssh_session(backend)) throw Error(std::move(not_open));
    auto connection = ssh_connection_of(backend);
    bool serving = false;
    if (connection) {
        try {
            serving = co_await connection->owner->run(StillServing{connection.get()});
        } catch (const Error&) {  // its thread has stopped
        }
    }
    if (!serving) throw Error(ssh::kConnectionClosed);
    co_return connection;
}

Json local_shell_list() {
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

void cancel_all_questions(App& app) {
    auto slot = app.states().prompts;
    auto done = asio::co_spawn(
        app.runtime().executor(),
        [slot]() -> asio::awaitable<void> {
            auto g = co_await slot->lock.lock();
            // No session has asked yet: a broker that shows nothing, closed before any does.
            if (!slot->broker) slot->broker = std::make_shared<PromptBroker>([](const Json&) {});
            slot->broker->close();
        },
        asio::use_future);
    done.wait();
}

void close_all_sessions(App& app) {
    auto reg = app.states().sessions;
    auto files = app.states().files;
    auto done = asio::co_spawn(
        app.runtime().executor(),
        [reg, files]() -> asio::awaitable<void> {
            std::vector<std::string> ids;
            {
                auto g = co_await reg->handles_lock.lock();
                for (auto& [id, _] : reg->handles) ids.push_back(id);
                for (auto& [id, attempt] : reg->opening) attempt->cancel();
            }
            for (auto& id : ids) {
                try {
                    co_await close_session(*reg, *files, id, std::numeric_limits<std::uint64_t>::max());
                } catch (...) {
                }
            }
        },
        asio::use_future);
    done.wait();
}

}  // namespace vrlq

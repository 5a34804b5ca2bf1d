// vrlq-bridge-host: the back end without a window. Reads one call per line on standard input
// and writes answers, byte-channel messages and events as JSON lines on standard output:
//   in:  {"id": 1, "cmd": "tree_load", "args": {}}
//   out: {"id": 1, "ok": <result>} | {"id": 1, "err": "<text>"}
//        {"channel": <n>, "data": "<base64>"}   {"event": "<name>", "payload": <json>}
// A line that cannot run is answered with one sentence under its own id when the id can be read
// ({"id": null, …} otherwise). End of input ends the host
// once every call has been answered (calls still waiting after a grace period are ended by closing
// the sessions) and the open sessions are closed.
#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/router.h"
#include "app/sessions.h"
#include "app/bridge/wire.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using vrlq::Json;

constexpr std::chrono::milliseconds kEndOfInputGrace{5000};

class StdoutHost final : public vrlq::Host {
public:
    void write_line(const Json& j) {
        std::string line = vrlq::json_text(j) + '\n';
        std::lock_guard lk(mu_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    void send_channel(std::uint32_t channel, std::vector<std::uint8_t> bytes) override {
        Json j = Json::object();
        j["channel"] = channel;
        j["data"] = vrlq::base64_encode(bytes);
        write_line(j);
    }
    void emit(std::string_view event, Json payload) override { write_line(vrlq::wire::event(event, std::move(payload))); }
    std::optional<std::string> flash_window() override { return std::nullopt; }  // no window to flash
    void request_exit(int code) override {
        std::fflush(stdout);
        std::_Exit(code);
    }

private:
    std::mutex mu_;
};

// Counts calls still waiting for their answer, so end of input can wait for them.
class InFlight {
public:
    void add() { std::lock_guard lk(mu_); ++n_; }
    void done() {
        std::lock_guard lk(mu_);
        if (--n_ == 0) cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return n_ == 0; });
    }
    void wait_idle_for(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long n_ = 0;
};

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    StdoutHost host;
    vrlq::Runtime runtime;
    vrlq::App app(host, runtime);
    vrlq::setup_app(app);
    vrlq::Dispatcher dispatcher(app, vrlq::all_commands());
    vrlq::Router router(dispatcher);
    // No window: the file dialogs answer as if the user cancelled them.
    router.add_plugin("dialog", [](std::string_view, vrlq::Call call) { call.respond(vrlq::Reply::success(nullptr)); });

    InFlight in_flight;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        vrlq::wire::IncomingCall in = vrlq::wire::read_call(line);
        Json id = in.id.value_or(Json());
        if (in.refusal) {
            host.write_line(vrlq::wire::answer(id, vrlq::Reply::failure(*in.refusal)));
            continue;
        }
        vrlq::Call call;
        call.cmd = std::move(in.cmd);
        call.args = std::move(in.args);
        call.bytes_body = in.bytes_body;
        in_flight.add();
        call.respond = [&host, &in_flight, id](vrlq::Reply r) {
            host.write_line(vrlq::wire::answer(id, std::move(r)));
            in_flight.done();
        };
        router.route(std::move(call));
    }
    // Let the calls already sent finish; a write waiting on a program that never reads would wait
    // for ever, so after a grace period the sessions are closed, which ends such writes.
    in_flight.wait_idle_for(kEndOfInputGrace);
    vrlq::close_all_sessions(app);
    in_flight.wait_idle();
    vrlq::close_all_sessions(app);  // a session whose open was still on its way
    std::fflush(stdout);
    std::_Exit(0);
}

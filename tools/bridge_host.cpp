// vrlq-bridge-host: the back end without a window. Reads one call per line on standard input
// and writes answers, byte-channel messages and events as JSON lines on standard output:
//   in:  {"id": 1, "cmd": "tree_load", "args": {}}
//   out: {"id": 1, "ok": <result>} | {"id": 1, "err": "<text>"}
//        {"channel": <n>, "data": "<base64>"}   {"event": "<name>", "payload": <json>}
// A line that cannot run is answered with one sentence under its own id when the id can be read
// ({"id": null, …} otherwise); a line above the call bound is one of them, and of such a line
// only the first wire::kMaxCallBytes + 1 bytes are kept. Every line gets exactly one answer. End of input ends the host
// within a few seconds: questions to the user are cancelled at once (nobody is left to answer
// them), calls still waiting after a grace period are ended by closing the sessions, and what is
// still unanswered after that is answered with a sentence.
#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/router.h"
#include "app/sessions.h"
#include "app/bridge/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using vrlq::Json;

constexpr std::chrono::milliseconds kEndOfInputGrace{5000};
constexpr std::chrono::milliseconds kAfterCloseGrace{2000};
constexpr const char* kEndedUnfinished = "the call had not finished when the input ended";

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

// The calls still waiting for their answer, so that end of input can wait for them and answer
// those that never finish. Whoever claims a call writes its one answer.
class InFlight {
public:
    std::uint64_t add(Json id) {
        std::lock_guard lk(mu_);
        pending_.emplace(++last_, std::move(id));
        return last_;
    }
    // True when the call was still unanswered: the caller writes the answer, then calls written().
    bool claim(std::uint64_t call) {
        std::lock_guard lk(mu_);
        if (pending_.erase(call) == 0) return false;
        ++writing_;
        return true;
    }
    void written() {
        std::lock_guard lk(mu_);
        --writing_;
        cv_.notify_all();
    }
    void wait_idle_for(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return pending_.empty() && writing_ == 0; });
    }
    // Claims every call still waiting; returns their ids.
    std::vector<Json> claim_all() {
        std::lock_guard lk(mu_);
        std::vector<Json> ids;
        for (auto& [_, id] : pending_) ids.push_back(std::move(id));
        writing_ += ids.size();
        pending_.clear();
        return ids;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Json> pending_;
    std::uint64_t last_ = 0;
    std::size_t writing_ = 0;
};

// Standard input, one line at a time, keeping at most `limit` bytes of each (the rest is read and
// dropped): an endless line costs no more memory than the bound.
class LineReader {
public:
    explicit LineReader(std::size_t limit) : limit_(limit) {}
    // False at the end of input.
    bool next(std::string& line) {
        if (line.capacity() > kKeptCapacity) std::string().swap(line);  // not held after a large call
        line.clear();
        bool any = false;
        for (;;) {
            if (pos_ == end_) {
                ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return any;
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            any = true;
            const char* start = buf_ + pos_;
            const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            std::size_t len = nl ? static_cast<std::size_t>(nl - start) : end_ - pos_;
            if (std::size_t keep = std::min(len, limit_ - line.size()); keep > 0) {
                // Grown by doubling, but never past the bound.
                if (line.size() + keep > line.capacity())
                    line.reserve(std::min(limit_, std::max(2 * line.capacity(), line.size() + keep)));
                line.append(start, keep);
            }
            pos_ += len;
            if (nl) {
                ++pos_;
                return true;
            }
        }
    }

private:
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    std::size_t limit_;
    char buf_[1 << 16];
    std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

int main() {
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
    LineReader input(vrlq::wire::kMaxCallBytes + 1);
    while (input.next(line)) {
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
        std::uint64_t key = in_flight.add(id);
        call.respond = [&host, &in_flight, id, key](vrlq::Reply r) {
            if (!in_flight.claim(key)) return;  // answered already at end of input
            host.write_line(vrlq::wire::answer(id, std::move(r)));
            in_flight.written();
        };
        router.route(std::move(call));
    }
    // Let the calls already sent finish. Nobody can answer a question any more; a write waiting on
    // a program that never reads would wait for ever, so after a grace period the sessions are
    // closed, which ends such writes; what still waits after that is answered here.
    vrlq::cancel_all_questions(app);
    in_flight.wait_idle_for(kEndOfInputGrace);
    vrlq::close_all_sessions(app);
    in_flight.wait_idle_for(kAfterCloseGrace);
    for (Json& id : in_flight.claim_all()) {
        host.write_line(vrlq::wire::answer(id, vrlq::Reply::failure(kEndedUnfinished)));
        in_flight.written();
    }
    vrlq::close_all_sessions(app);  // a session whose open was still on its way
    std::fflush(stdout);
    std::_Exit(0);
}

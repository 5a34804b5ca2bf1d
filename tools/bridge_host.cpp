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
//
// `vrlq-bridge-host --monospace-fonts` prints the installed monospace font families as one JSON
// array and ends: a page driven through the host reads them at start, as the window's page does.
#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/router.h"
#include "app/fonts.h"
#include "app/sessions.h"
#include "app/bridge/wire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using vrlq::Json;

constexpr std::chrono::milliseconds kEndOfInputGrace{5000};
constexpr std::chrono::milliseconds kAfterCloseGrace{2000};
constexpr const char* kEndedUnfinished = "the call had not finished when the input ended";

class StdoutHost final : public vrlq::Host {
public:
    void write_line(const Json& j) { write_line(vrlq::json_text(j)); }
    void write_line(const std::string& text) { write_pieces({text, "\n"}); }
    // Written as text, not through the JSON writer: base64 needs no escaping, and escaping a whole
    // frame character by character cost more CPU than the session that produced it. The line is
    // put together in a buffer each thread keeps: a fresh one for every batch cost more than the
    // encoding (zero fill and new pages, the heap trimmed again after each).
    void send_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes) override {
        thread_local std::vector<char> line;
        std::string head = "{\"channel\":" + std::to_string(channel) + ",\"data\":\"";
        constexpr std::string_view tail = "\"}\n";
        std::size_t size = head.size() + vrlq::base64_size(bytes.size()) + tail.size();
        if (line.size() < size + 1) line.resize(size + 1);  // the encoder's NUL comes before the tail
        std::memcpy(line.data(), head.data(), head.size());
        vrlq::base64_encode_to(bytes, line.data() + head.size());
        std::memcpy(line.data() + size - tail.size(), tail.data(), tail.size());
        write_pieces({std::string_view(line.data(), size)});
    }
    void emit(std::string_view event, Json payload) override { write_line(vrlq::wire::event(event, std::move(payload))); }
    std::optional<std::string> flash_window() override { return std::nullopt; }  // no window to flash
    void request_exit(int code) override { std::_Exit(code); }  // every line is written whole as it goes

private:
    // One line from its pieces, whole and in one system call when the pipe has room: lines from
    // several threads never interleave.
    void write_pieces(std::initializer_list<std::string_view> pieces) {
        std::array<iovec, 2> parts{};
        std::size_t n = 0;
        for (auto piece : pieces) parts[n++] = {const_cast<char*>(piece.data()), piece.size()};
        std::lock_guard lk(mu_);
        for (iovec* at = parts.data(); n > 0;) {
            ssize_t wrote = ::writev(STDOUT_FILENO, at, static_cast<int>(n));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return;  // nobody reads any more: the end of input ends the host
            }
            auto left = static_cast<std::size_t>(wrote);
            for (; n > 0 && left >= at->iov_len; --n, ++at) left -= at->iov_len;
            if (n > 0) {
                at->iov_base = static_cast<char*>(at->iov_base) + left;
                at->iov_len -= left;
            }
        }
    }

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

// Standard input a line at a time, in one buffer of ours that is wiped as lines are taken: calls
// carry secrets (the vault's passphrase, passwords, key passphrases), and no copy of their text
// may stay behind in memory. (std::getline would leave copies in the stream's buffer and in every
// buffer a growing line outgrew.)
class WipedLines {
public:
    // A line longer than `limit` bytes is cut to its first `limit` bytes; the rest is read and
    // dropped, so an endless line costs no more memory than about twice the bound.
    explicit WipedLines(std::size_t limit) : limit_(limit) {}
    ~WipedLines() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
    // The next line without its LF, valid until the next call (which wipes it); none at the end.
    std::optional<std::string_view> next() {
        OPENSSL_cleanse(buf_.data() + start_, taken_);
        start_ += taken_;
        taken_ = 0;
        if (buf_.size() > kInitialSize && end_ - start_ <= kInitialSize) shrink();  // after a large call
        bool cut = false;
        for (std::size_t scanned = start_;;) {
            auto* nl = static_cast<char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
            if (cut && (nl || at_end_)) {
                // Drop what lies between the kept part and the line's end.
                std::size_t kept_end = start_ + limit_;
                std::size_t after = nl ? static_cast<std::size_t>(nl - buf_.data()) + 1 : end_;
                OPENSSL_cleanse(buf_.data() + kept_end, after - kept_end);
                std::memmove(buf_.data() + kept_end, buf_.data() + after, end_ - after);
                end_ -= after - kept_end;
                taken_ = limit_;
                return std::string_view(buf_.data() + start_, limit_);
            }
            if (nl || (at_end_ && start_ < end_)) {
                std::size_t len = (nl ? nl - buf_.data() : end_) - start_;
                taken_ = nl ? len + 1 : len;
                return std::string_view(buf_.data() + start_, len);
            }
            if (at_end_) return std::nullopt;
            if (end_ - start_ > limit_) {  // no end within the bound: keep the bound, drop the rest
                cut = true;
                OPENSSL_cleanse(buf_.data() + start_ + limit_, end_ - start_ - limit_);
                end_ = start_ + limit_;
            }
            scanned = end_;
            if (end_ == buf_.size()) scanned -= make_room();
            ssize_t n = ::read(STDIN_FILENO, buf_.data() + end_, buf_.size() - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) at_end_ = true;
            else end_ += static_cast<std::size_t>(n);
        }
    }

private:
    static constexpr std::size_t kInitialSize = std::size_t{1} << 16;

    // Moves the unread part to the front, or into a buffer twice as large; what is left behind is
    // wiped. Returns how far the unread part moved back.
    std::size_t make_room() {
        std::size_t moved = start_, unread = end_ - start_;
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, unread);
            OPENSSL_cleanse(buf_.data() + unread, start_);
        } else {
            std::vector<char> bigger(buf_.size() * 2);
            std::memcpy(bigger.data(), buf_.data(), unread);
            OPENSSL_cleanse(buf_.data(), buf_.size());
            buf_.swap(bigger);
        }
        start_ = 0;
        end_ = unread;
        return moved;
    }

    // Gives back the memory a large call took, keeping what is still unread.
    void shrink() {
        std::vector<char> small(kInitialSize);
        std::size_t unread = end_ - start_;
        std::memcpy(small.data(), buf_.data() + start_, unread);
        OPENSSL_cleanse(buf_.data(), buf_.size());
        buf_.swap(small);
        start_ = 0;
        end_ = unread;
    }

    std::size_t limit_;
    std::vector<char> buf_ = std::vector<char>(kInitialSize);
    std::size_t start_ = 0, end_ = 0, taken_ = 0;
    bool at_end_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--monospace-fonts") {
        std::printf("%s\n", vrlq::json_text(Json(vrlq::monospace_font_families())).c_str());
        return 0;
    }
    // A channel message is up to 256 KiB of output, a third more as base64: through a pipe of the
    // usual 64 KiB its sender blocked and woke again several times for each one.
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // fails harmlessly when stdout is no pipe
    StdoutHost host;
    vrlq::Runtime runtime;
    vrlq::App app(host, runtime);
    vrlq::setup_app(app);
    vrlq::Dispatcher dispatcher(app, vrlq::all_commands());
    vrlq::Router router(dispatcher);
    // No window: the file dialogs answer as if the user cancelled them.
    router.add_plugin("dialog", [](std::string_view, vrlq::Call call) { call.respond(vrlq::Reply::success(nullptr)); });

    InFlight in_flight;
    WipedLines lines(vrlq::wire::kMaxCallBytes + 1);  // one byte past the bound: read_call refuses it
    auto take = [&](std::string_view line) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
        vrlq::wire::IncomingCall in = vrlq::wire::read_call(line);
        Json id = in.id.value_or(Json());
        if (in.refusal) {
            host.write_line(vrlq::wire::answer(id, vrlq::Reply::failure(*in.refusal)));
            return;
        }
        vrlq::Call call;
        call.cmd = std::move(in.cmd);
        call.args = std::move(in.args);
        call.bytes_body = in.bytes_body;
        std::uint64_t key = in_flight.add(id);
        call.respond = [&host, &in_flight, id, key](vrlq::Reply r) {
            if (!in_flight.claim(key)) return;  // answered already at end of input
            host.write_line(vrlq::wire::answer_text(id, std::move(r)));
            in_flight.written();
        };
        router.route(std::move(call));
    };
    while (auto line = lines.next()) {
        take(*line);
        vrlq::wire::wipe_stack_below();  // what taking it left there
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
    std::_Exit(0);
}

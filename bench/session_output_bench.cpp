// Terminal output path of a local shell, each figure against a reference measured in the same run:
//  1. throughput: a shell printing a large file through the output pump to a page that
//     acknowledges at once, against the same shell read straight from its pseudo terminal
//     (rounds alternate the two; min / median / max);
//  2. the CPU cost of idle sessions;
//  3. what a session whose page never acknowledges holds in memory (target: under 2 MiB);
//  4. Ctrl+C under `yes` printing 200-character lines while the page draws at 10 MB/s: how long
//     until the prompt is drawn (target: within 200 ms), against the time the page needs to draw
//     what the session may hold.
// Shells start with no start-up files (--norc --noprofile) and a clean HOME.
//   build/bench/session_output_bench [MiB per throughput round, default 64] [rounds, default 5]
#include "app/app.h"
#include "app/session/output_pump.h"
#include "app/session/session_opener.h"
#include "app/sessions.h"

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

using namespace vrlq;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCleanShell = "exec bash --norc --noprofile\n";
constexpr double kDrawRate = 10e6;  // bytes per second the simulated page draws
constexpr std::size_t kYesLine = 200;
constexpr const char* kPromptMark = "[PS]";

// The page. It acknowledges every message at once, never, or after "drawing" it at kDrawRate on
// a thread of its own; it counts what it received and notes when the prompt mark was drawn.
class BenchHost final : public Host {
public:
    enum class Ack { AtOnce, Never, AtDrawRate };
    BenchHost(App*& app, Ack ack) : app_(app), ack_(ack) {
        if (ack_ == Ack::AtDrawRate) drawer_ = std::thread([this] { draw(); });
    }
    ~BenchHost() override {
        {
            std::lock_guard lk(mu);
            stop_ = true;
        }
        cv.notify_all();
        if (drawer_.joinable()) drawer_.join();
    }
    void send_channel(std::uint32_t, std::span<const std::uint8_t> bytes) override {
        received += bytes.size();
        if (ack_ == Ack::AtOnce) acknowledge(bytes.size());
        if (ack_ != Ack::AtDrawRate) return;
        std::lock_guard lk(mu);
        to_draw_.emplace_back(bytes.begin(), bytes.end());
        cv.notify_all();
    }
    void emit(std::string_view event, Json payload) override {
        if (event == "session_state" && payload["state"] == "closed_clean") {
            std::lock_guard lk(mu);
            ++closed;
            cv.notify_all();
        }
    }
    std::optional<std::string> flash_window() override { return std::nullopt; }
    void request_exit(int) override {}

    // Waits until the prompt mark has been drawn after `since`; returns when.
    Clock::time_point wait_prompt_after(Clock::time_point since) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return prompt_drawn_ && *prompt_drawn_ > since; });
        return *prompt_drawn_;
    }
    void wait_drawn() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return to_draw_.empty() && !drawing_; });
    }

    std::atomic<std::uint64_t> received{0};
    std::mutex mu;
    std::condition_variable cv;
    int closed = 0;

private:
    void acknowledge(std::size_t n) {
        auto& reg = *app_->states().sessions;
        AsyncMutex::Guard g;
        // The flows map changes only on open and close, which the bench does not overlap with output.
        while (!reg.flows_lock.try_lock_now(g)) std::this_thread::yield();
        for (auto& [id, flow] : reg.flows) flow->acknowledge(n);
    }
    void draw() {
        std::string tail;
        auto drawn_until = Clock::now();
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop_ || !to_draw_.empty(); });
            if (stop_) return;
            auto bytes = std::move(to_draw_.front());
            to_draw_.pop_front();
            drawing_ = true;
            lk.unlock();
            drawn_until = std::max(drawn_until, Clock::now()) +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes.size() / kDrawRate));
            std::this_thread::sleep_until(drawn_until);
            tail.append(bytes.begin(), bytes.end());
            bool mark = tail.find(kPromptMark) != std::string::npos;
            tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
            acknowledge(bytes.size());
            lk.lock();
            drawing_ = false;
            if (mark) prompt_drawn_ = Clock::now();
            cv.notify_all();
        }
    }

    App*& app_;
    Ack ack_;
    std::deque<std::vector<std::uint8_t>> to_draw_;
    bool drawing_ = false;
    bool stop_ = false;
    std::optional<Clock::time_point> prompt_drawn_;
    std::thread drawer_;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// The reference: the same shell command read straight from the pseudo terminal, 16 KiB at a time.
double raw_pty_rate(const std::string& command) {
    int master = -1;
    winsize ws{24, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    std::vector<char> buf(16384);
    std::uint64_t total = 0;
    auto t0 = Clock::now();
    for (;;) {
        ssize_t n = read(master, buf.data(), buf.size());
        if (n > 0) total += static_cast<std::uint64_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    double secs = seconds_since(t0);
    close(master);
    waitpid(pid, nullptr, 0);
    return static_cast<double>(total) / secs / 1048576.0;
}

void call(App& app, asio::awaitable<void> a) { asio::co_spawn(app.runtime().executor(), std::move(a), asio::use_future).get(); }

asio::awaitable<void> write_to(App& app, std::string id, std::string text) {
    std::shared_ptr<SessionBackend> b;
    {
        auto& reg = *app.states().sessions;
        auto g = co_await reg.handles_lock.lock();
        b = reg.handles.at(id);
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    co_await b->write(std::move(bytes));
}

// A local bash session that has replaced itself with one that read no start-up files.
std::string open_clean_shell(App& app, std::uint32_t channel) {
    OpenSpec spec;
    spec.host = "bash";
    spec.protocol = "local";
    spec.cols = 80;
    spec.rows = 24;
    std::string id = asio::co_spawn(app.runtime().executor(), open_session(app, spec, ByteChannel(&app.host(), channel)),
                                    asio::use_future)
                         .get();
    call(app, write_to(app, id, kCleanShell));
    return id;
}

// Runs one back end with the given page for the duration of `body`.
template <class Body>
void with_back_end(BenchHost::Ack ack, Body body) {
    App* app_ptr = nullptr;
    Runtime rt;
    BenchHost host(app_ptr, ack);
    App app(host, rt);
    app_ptr = &app;
    setup_app(app);
    body(app, host);
    close_all_sessions(app);
    rt.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    char dir_tmpl[] = "/tmp/vrlq-bench-XXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);  // a clean home: no start-up files of the user's
    std::string file = dir + "/big.txt";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(79, 'x');
        line += '\n';
        std::string block;
        for (int i = 0; i < 13107; ++i) block += line;  // ~1 MiB
        for (std::uint64_t i = 0; i < mib; ++i) out << block;
    }
    std::string cat = "cat '" + file + "'";

    // 1. Throughput, the raw read and the pump in alternate rounds.
    std::vector<double> raw, pumped;
    with_back_end(BenchHost::Ack::AtOnce, [&](App& app, BenchHost& host) {
        for (int r = 0; r < rounds; ++r) {
            raw.push_back(raw_pty_rate(cat));
            std::string id = open_clean_shell(app, 1);
            std::uint64_t before = host.received.load();
            auto t0 = Clock::now();
            call(app, write_to(app, id, "stty -echo; " + cat + "; exit\n"));
            {
                std::unique_lock lk(host.mu);
                host.cv.wait(lk, [&] { return host.closed == r + 1; });
            }
            double secs = seconds_since(t0);
            pumped.push_back(static_cast<double>(host.received.load() - before) / secs / 1048576.0);
            close_all_sessions(app);
        }
    });
    auto sr = spread(raw), sp = spread(pumped);
    std::printf("throughput, `cat` of %llu MiB through a local shell, %d rounds (MiB/s, min / median / max)\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("  raw pseudo-terminal read: %8.1f / %8.1f / %8.1f\n", sr.min, sr.median, sr.max);
    std::printf("  through the output pump:  %8.1f / %8.1f / %8.1f\n", sp.min, sp.median, sp.max);
    std::printf("  ratio of medians pump / raw: %.2f (target >= 0.80)\n", sp.median / sr.median);

    // 2. Idle cost of 50 open shells that print nothing.
    with_back_end(BenchHost::Ack::AtOnce, [&](App& app, BenchHost&) {
        for (int i = 0; i < 50; ++i) open_clean_shell(app, 10 + static_cast<std::uint32_t>(i));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let the prompts settle
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double idle = cpu_seconds() - c0;
        std::printf("idle: 50 sessions for 5 s used %.3f s of CPU (%.2f%% of one core)\n", idle, idle / 5.0 * 100.0);
    });

    // 3. Pages that never acknowledge: delivery stops at the window, and what each session holds
    // beyond it stays bounded.
    with_back_end(BenchHost::Ack::Never, [&](App& app, BenchHost& host) {
        constexpr int kStalled = 4;
        std::vector<std::string> ids;
        for (int i = 0; i < kStalled; ++i) ids.push_back(open_clean_shell(app, 1 + static_cast<std::uint32_t>(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long rss0 = rss_kib();
        std::uint64_t got0 = host.received.load();
        for (auto& id : ids) call(app, write_to(app, id, "stty -echo; " + cat + "\n"));
        // Stalled once nothing more reaches the page.
        std::uint64_t got = 0;
        for (std::uint64_t last = ~0ull; got != last; std::this_thread::sleep_for(std::chrono::milliseconds(500)))
            last = std::exchange(got, host.received.load());
        long rss1 = rss_kib();
        double per_session = static_cast<double>(rss1 - rss0) / kStalled / 1024.0;
        std::printf("never acknowledged, %d sessions: %llu bytes reached the page (window %llu + at most one batch "
                    "each); memory grew %.2f MiB per session (target < 2 MiB; the session may hold %.2f MiB "
                    "beyond the window)\n",
                    kStalled, static_cast<unsigned long long>(got - got0), static_cast<unsigned long long>(kHoldBackBytes),
                    per_session, static_cast<double>(kSessionHeldBytes) / 1048576.0);
    });

    // 4. Ctrl+C under fast output while the page draws at 10 MB/s.
    with_back_end(BenchHost::Ack::AtDrawRate, [&](App& app, BenchHost& host) {
        std::string id = open_clean_shell(app, 1);
        call(app, write_to(app, id, std::string("stty -echo; PS1='[P''S]'\n")));
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) {
            host.wait_prompt_after(Clock::time_point{});
            call(app, write_to(app, id, "yes \"$(printf '%0" + std::to_string(kYesLine - 1) + "d' 0)\"\n"));
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the page is far behind by now
            auto t0 = Clock::now();
            call(app, write_to(app, id, "\x03"));
            auto drawn = host.wait_prompt_after(t0);
            ms.push_back(std::chrono::duration<double, std::milli>(drawn - t0).count());
            host.wait_drawn();
        }
        auto s = spread(ms);
        double window_ms = static_cast<double>(kHoldBackBytes + kSessionHeldBytes) / kDrawRate * 1000.0;
        std::printf("Ctrl+C under `yes` (%zu-character lines), page drawing at %.0f MB/s: prompt drawn after "
                    "%.0f / %.0f / %.0f ms (min / median / max; target <= 200 ms; drawing the window and the "
                    "session's bound takes %.0f ms)\n",
                    kYesLine, kDrawRate / 1e6, s.min, s.median, s.max, window_ms);
    });
    std::filesystem::remove_all(dir);
    return 0;
}

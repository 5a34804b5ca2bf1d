// Terminal output path of a local shell: a shell printing a large file through the output pump
// to a consumer that acknowledges at once, against the same shell read straight from its pseudo
// terminal in the same run; the CPU cost of idle sessions; and what a consumer that never
// acknowledges receives, with the process's memory before and after.
//   build/bench/session_output_bench [MiB, default 256]
#include "app/app.h"
#include "app/sessions.h"

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using namespace vrlq;
using Clock = std::chrono::steady_clock;

namespace {

// A page that draws instantly: every message is acknowledged as it arrives (unless told not to).
class BenchHost final : public Host {
public:
    explicit BenchHost(App*& app, bool ack) : app_(app), ack_(ack) {}
    void send_channel(std::uint32_t, std::vector<std::uint8_t> bytes) override {
        received += bytes.size();
        if (!ack_) return;
        auto& reg = *app_->states().sessions;
        AsyncMutex::Guard g;
        // The flows map changes only on open and close, which the bench does not overlap with output.
        while (!reg.flows_lock.try_lock_now(g)) std::this_thread::yield();
        for (auto& [id, flow] : reg.flows) flow->acknowledge(bytes.size());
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

    std::atomic<std::uint64_t> received{0};
    std::mutex mu;
    std::condition_variable cv;
    int closed = 0;

private:
    App*& app_;
    bool ack_;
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

// The limit: the same shell command read straight from the pseudo terminal, 16 KiB at a time.
std::pair<std::uint64_t, double> raw_pty_read(const std::string& command) {
    int master = -1;
    winsize ws{24, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        execl("/bin/bash", "bash", "-c", command.c_str(), nullptr);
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
    return {total, secs};
}

std::string open_shell(App& app, std::uint32_t channel) {
    OpenSpec spec;
    spec.host = "bash";
    spec.protocol = "local";
    spec.cols = 80;
    spec.rows = 24;
    return asio::co_spawn(app.runtime().executor(), open_session(app, spec, ByteChannel(&app.host(), channel)),
                          asio::use_future)
        .get();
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

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    char dir_tmpl[] = "/tmp/vrlq-bench-XXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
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

    // 1. Throughput: the raw pseudo-terminal read rate, then the same through the pump.
    auto [raw_bytes, raw_secs] = raw_pty_read(cat);
    double raw_rate = static_cast<double>(raw_bytes) / raw_secs / 1048576.0;

    App* app_ptr = nullptr;
    {
        Runtime rt;
        BenchHost host(app_ptr, true);
        App app(host, rt);
        app_ptr = &app;
        setup_app(app);
        std::string id = open_shell(app, 1);
        std::uint64_t before = host.received.load();
        auto t0 = Clock::now();
        call(app, write_to(app, id, "stty -echo; " + cat + "; exit\n"));
        {
            std::unique_lock lk(host.mu);
            host.cv.wait(lk, [&] { return host.closed == 1; });
        }
        double secs = seconds_since(t0);
        std::uint64_t got = host.received.load() - before;
        double rate = static_cast<double>(got) / secs / 1048576.0;
        std::printf("output of `cat` of %llu MiB through a local shell\n", static_cast<unsigned long long>(mib));
        std::printf("  raw pseudo-terminal read: %10llu bytes in %.3f s = %8.1f MiB/s\n",
                    static_cast<unsigned long long>(raw_bytes), raw_secs, raw_rate);
        std::printf("  through the output pump:  %10llu bytes in %.3f s = %8.1f MiB/s\n",
                    static_cast<unsigned long long>(got), secs, rate);
        std::printf("  ratio pump / raw: %.2f (target >= 0.80)\n", rate / raw_rate);
        close_all_sessions(app);

        // 2. Idle cost of 50 open shells that print nothing.
        std::vector<std::string> ids;
        for (int i = 0; i < 50; ++i) ids.push_back(open_shell(app, 10 + static_cast<std::uint32_t>(i)));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let the prompts settle
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double idle = cpu_seconds() - c0;
        std::printf("idle: 50 sessions for 10 s used %.3f s of CPU in this process (%.2f%% of one core)\n", idle,
                    idle / 10.0 * 100.0);
        close_all_sessions(app);
        rt.shutdown();
    }

    // 3. A page that never acknowledges: delivery stops at the hold-back, memory stays flat.
    {
        Runtime rt;
        BenchHost host(app_ptr, false);
        App app(host, rt);
        app_ptr = &app;
        setup_app(app);
        std::string id = open_shell(app, 1);
        call(app, write_to(app, id, "stty -echo; " + cat + "\n"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long rss1 = rss_kib();
        std::uint64_t got1 = host.received.load();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long rss2 = rss_kib();
        std::uint64_t got2 = host.received.load();
        std::printf("never acknowledged: %llu bytes after 1 s, %llu after 4 s (bound %llu = hold-back + one batch); "
                    "RSS %ld KiB -> %ld KiB\n",
                    static_cast<unsigned long long>(got1), static_cast<unsigned long long>(got2),
                    static_cast<unsigned long long>(kHoldBackBytes + kBatchBytes), rss1, rss2);
        close_all_sessions(app);
        rt.shutdown();
    }
    std::filesystem::remove_all(dir);
    return 0;
}

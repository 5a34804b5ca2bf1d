/*
 * Runs the bridge host as a child process and talks to it in JSON lines over two pipes, one to its
 * standard input and one from its standard output. Calls go out with a numeric id, and replies may
 * come back mixed with events and channel data, so lines read while waiting are sorted into shared
 * stores until the wanted item is there. Raw bytes collect in one buffer that the line readers
 * share. Input is closed to end a session, after which no more calls can be sent. A separate
 * helper lists the descriptors a process would pass on through exec.
 */
#include "tests/support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vrlq::test {

BridgeProcess::BridgeProcess(std::string data_home, std::map<std::string, std::string> env,
                             std::vector<std::string> launcher, std::string stderr_file) {
    // The temporary directories are held by this object, so they last as long as the child may use
    // them.
    if (data_home.empty()) {
        own_home_.emplace();
        data_home = own_home_->path().string();
    }
    data_home_ = data_home;
    env["XDG_DATA_HOME"] = data_home;
    if (!env.count("HOME")) {
        own_user_home_.emplace();
        env["HOME"] = own_user_home_->path().string();
    }

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Inherited variables that env also names are dropped here, so the child never sees two
        // entries for one key. The value "<unset>" then removes a variable altogether, and for
        // HOME it also prevents a temporary home.
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env)
        if (v != "<unset>") envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into envs, which must not change until the spawn is done.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on 0 and
    // 1 lose the flag and survive. A leaked write end would stop the child from seeing end of
    // input.
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    launcher.push_back(VRLQ_BRIDGE_HOST_PATH);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, otherwise its own copy of the write end would keep reads
    // from ever reporting end of output.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // With SIGPIPE ignored for the whole process, writing to a dead child fails with an error that
    // send_line turns into an exception.
    signal(SIGPIPE, SIG_IGN);
}

BridgeProcess::~BridgeProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void BridgeProcess::send_line(const std::string& line) {
    std::string l = line + "\n";
    std::size_t off = 0;
    // A pipe may accept only part of a long line, so the rest is sent from the offset reached.
    while (off < l.size()) {
        ssize_t n = write(in_, l.data() + off, l.size() - off);
        if (n <= 0) throw std::runtime_error("bridge host closed its input");
        off += static_cast<std::size_t>(n);
    }
}

std::int64_t BridgeProcess::send(const std::string& cmd, Json args) {
    Json j = Json::object();
    j["id"] = next_id_;
    j["cmd"] = cmd;
    j["args"] = std::move(args);
    send_line(j.dump());
    return next_id_++;
}

Json BridgeProcess::read_line() {
    if (auto line = read_line_before(std::chrono::steady_clock::now() + timeout)) return std::move(*line);
    throw std::runtime_error("bridge host did not answer in time");
}

std::optional<Json> BridgeProcess::read_line_before(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            auto j = parse_json(line);
            if (!j) throw std::runtime_error("bridge host wrote a line that is not JSON: " + line);
            return j;
        }
        // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of an early zero.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the pipe is still looked at once, without waiting.
        int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready == 0 && wait_ms == 0) return std::nullopt;
        // An interrupted poll or a wait that ran out loops back, where the time left is computed
        // afresh.
        if (ready <= 0) continue;
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("bridge host ended its output");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

bool BridgeProcess::pump_before(std::chrono::steady_clock::time_point deadline) {
    auto line = read_line_before(deadline);
    if (line) absorb(std::move(*line));
    return line.has_value();
}

// Files one line by its first matching key: events keep arrival order, channel data is decoded and
// appended per channel, and answers are stored by id.
void BridgeProcess::absorb(Json line) {
    if (line.contains("event")) {
        events_.push_back(std::move(line));
    } else if (line.contains("channel")) {
        auto bytes = base64_decode(line["data"].get<std::string>());
        channels_[line["channel"].get<std::uint32_t>()].append(bytes->begin(), bytes->end());
    } else if (line.contains("id") && line["id"].is_number()) {
        auto id = line["id"].get<std::int64_t>();
        answers_[id] = std::move(line);
    } else {
        answers_[-1] = std::move(line);  // an answer to a line that was not a call
    }
}

Json BridgeProcess::wait_answer(std::int64_t id) {
    for (;;) {
        auto it = answers_.find(id);
        if (it != answers_.end()) {
            Json j = std::move(it->second);
            answers_.erase(it);
            // The id is removed so that callers can compare the answer's content alone.
            j.erase("id");
            return j;
        }
        absorb(read_line());
    }
}

Json BridgeProcess::call(const std::string& cmd, Json args) { return wait_answer(send(cmd, std::move(args))); }

// The size n counts all bytes held for the channel, not just new ones. The reference points at the
// live store, so later absorbed lines can make it grow.
const std::string& BridgeProcess::wait_channel_bytes(std::uint32_t channel, std::size_t n) {
    while (channels_[channel].size() < n) absorb(read_line());
    return channels_[channel];
}

std::vector<Json> BridgeProcess::end_input() {
    close(in_);
    in_ = -1;
    std::vector<Json> lines;
    for (;;) {
        try {
            lines.push_back(read_line());
        } catch (const std::runtime_error& e) {
            // Only a clean end counts as success: a leftover partial line, a timeout or invalid
            // JSON is thrown on.
            if (std::string(e.what()) == "bridge host ended its output" && buffer_.empty()) return lines;
            throw;
        }
    }
}

int BridgeProcess::finish() {
    close(in_);
    in_ = -1;
    // Drain output so the host never blocks on a full pipe while ending.
    char buf[65536];
    while (read(out_, buf, sizeof buf) > 0) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // Clearing the pid keeps the destructor from killing or waiting for a process already reaped.
    pid_ = -1;
    // Death by signal is reported as in a shell, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> descriptors_kept_across_exec(pid_t pid) {
    std::vector<std::string> kept;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    for (const auto& e : std::filesystem::directory_iterator(proc / "fd")) {
        const std::string fd = e.path().filename().string();
        if (std::stoi(fd) < 3) continue;
        std::ifstream info(proc / "fdinfo" / fd);
        std::string field, flags;
        while (info >> field && field != "flags:") {
        }
        info >> flags;
        std::error_code ec;  // the descriptor may close meanwhile
        // The flags are octal text, and they stay empty if the descriptor vanished before its
        // entry was read.
        if (!flags.empty() && !(std::stoul(flags, nullptr, 8) & O_CLOEXEC))
            kept.push_back(fd + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
    }
    return kept;
}

}  // namespace vrlq::test

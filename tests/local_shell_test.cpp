// The local shell transport in process, where the test controls what the open may use: which
// shells are offered, an open that runs out of descriptors, and a terminal that no program
// started by another thread may inherit.
#include "core/engine_environment.h"
#include "proto/local.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

using namespace vrlq;

extern char** environ;

namespace {

struct OpenRig {
    test::TemporaryHome home;  // the shells read their start-up files from it, not this machine's
    Runtime rt{2, 1};
    ResolvedProfile settings = resolve_profile({});
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(std::make_shared<PumpSignal>(rt.executor()));

    // The backend, or the failure's text.
    std::variant<std::shared_ptr<SessionBackend>, std::string> open(const std::string& shell) {
        LaunchSpec launch;
        launch.protocol = Protocol::Local;
        launch.host = shell;
        auto run = [&]() -> asio::awaitable<std::shared_ptr<SessionBackend>> {
            TransportOpen open{rt, launch, settings, EventSender(queue)};
            co_return co_await open_local_session(open);
        };
        try {
            return asio::co_spawn(rt.executor(), run, asio::use_future).get();
        } catch (const SessionError& e) {
            return std::string(e.what());
        }
    }
    void close(const std::shared_ptr<SessionBackend>& b) {
        asio::co_spawn(rt.executor(), b->close(), asio::use_future).get();
    }
    void write(const std::shared_ptr<SessionBackend>& b, const std::string& text) {
        asio::co_spawn(rt.executor(), b->write(std::vector<std::uint8_t>(text.begin(), text.end())), asio::use_future).get();
    }
    // What the session printed, once it contains `text` (or when 30 s have passed).
    std::string output_until(const std::string& text) {
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::deque<SessionEvent> events;
            if (!queue->take_all(events)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (auto& ev : events)
                if (auto* out = std::get_if<event::Output>(&ev)) seen.append(out->bytes.begin(), out->bytes.end());
        }
        return seen;
    }
};

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool has_children() {
    int status;
    return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

template <class Pred>
bool eventually(Pred done) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !done();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(LocalShells, ProgramsThatRefuseALoginAreNotOffered) {
    test::TempDir dir;
    std::ofstream(dir / "shells") << "# comment\n/bin/false\n/usr/sbin/nologin\n/bin/bash\n  /bin/sh  \n/bin/bash\n";
    auto shells = detect_local_shells(std::string("/usr/sbin/nologin"), (dir / "shells").string(), true);
    std::vector<std::string> ids;
    for (auto& s : shells) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bash", "sh"}));
}

TEST(LocalShells, AnOpenThatRunsOutOfDescriptorsReleasesEverythingAndNamesTheError) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checks open a pipe to look at an object's type: with no descriptor
    // left they report a fault that is not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    OpenRig rig;
    ASSERT_FALSE(has_children());
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const std::string too_many = std::strerror(EMFILE);
    bool opened = false;
    int refused = 0;
    // Allow one more free descriptor each round, until the open succeeds: every step of the open
    // that needs one fails once.
    for (int spare = 0; spare < 32 && !opened; ++spare) {
        auto before = open_descriptors();
        // The lowest free numbers are what the open gets: a limit that leaves exactly `spare` of them.
        rlimit low = saved;
        low.rlim_cur = 0;
        for (int free_seen = 0;; ++low.rlim_cur)
            if (!std::binary_search(before.begin(), before.end(), static_cast<int>(low.rlim_cur)) && free_seen++ == spare)
                break;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        auto result = rig.open("bash");
        setrlimit(RLIMIT_NOFILE, &saved);
        if (auto* text = std::get_if<std::string>(&result)) {
            ++refused;
            EXPECT_EQ(text->rfind("connection failed: ", 0), 0u) << *text;
            EXPECT_NE(text->find(too_many), std::string::npos) << spare << ": " << *text;
            EXPECT_FALSE(has_children()) << spare << ": the shell was left running";
            EXPECT_EQ(open_descriptors(), before) << spare << ": a descriptor was left open";
        } else {
            opened = true;
            rig.close(std::get<0>(result));
            std::get<0>(result).reset();
            EXPECT_FALSE(has_children());
            EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));  // the reader closes its own
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_GE(refused, 5);  // the terminal, the stop signal, the three copies
}

TEST(LocalShells, NoProgramStartedMeanwhileInheritsATerminal) {
    OpenRig rig;
    std::atomic<bool> opening{true};
    std::atomic<int> leaks{0}, spawned{0};
    // Another thread starts programs as fast as it can while the shells open; each lists the
    // descriptors it was born with.
    std::thread spawner([&] {
        while (opening.load()) {
            int out[2];
            if (pipe2(out, O_CLOEXEC) != 0) continue;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            char* argv[] = {const_cast<char*>("ls"), const_cast<char*>("-l"), const_cast<char*>("/proc/self/fd"), nullptr};
            pid_t pid;
            if (posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ) == 0) {
                close(out[1]);
                std::string listing;
                char buf[4096];
                for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<std::size_t>(n));
                waitpid(pid, nullptr, 0);
                if (listing.find("/dev/ptmx") != std::string::npos || listing.find("/dev/pts") != std::string::npos)
                    ++leaks;
                ++spawned;
            } else {
                close(out[1]);
            }
            close(out[0]);
            posix_spawn_file_actions_destroy(&actions);
        }
    });
    for (int i = 0; i < 40; ++i) {
        auto result = rig.open("sh");
        ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
        rig.close(std::get<0>(result));
    }
    opening = false;
    spawner.join();
    EXPECT_GT(spawned.load(), 0);
    EXPECT_EQ(leaks.load(), 0);
}

TEST(LocalShells, TheShellGetsTheUsersEnvironmentWithoutWhatTheWindowSetForItsEngine) {
    setenv("VRLQ_TEST_USER_SET", "the user's", 1);
    set_engine_variable("VRLQ_TEST_USER_SET", "1");  // already set: the user's value stays and is passed on
    set_engine_variable("VRLQ_TEST_ENGINE_ONLY", "1");
    ASSERT_STREQ(std::getenv("VRLQ_TEST_ENGINE_ONLY"), "1");
    OpenRig rig;
    auto result = rig.open("sh");
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
    auto shell = std::get<0>(result);
    rig.write(shell, "echo \"<${VRLQ_TEST_ENGINE_ONLY-unset}|${VRLQ_TEST_USER_SET-unset}|$TERM>\"\n");
    std::string expected = "<unset|the user's|xterm-256color>";
    std::string seen = rig.output_until(expected);
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
    rig.close(shell);
    unsetenv("VRLQ_TEST_USER_SET");
    unsetenv("VRLQ_TEST_ENGINE_ONLY");
}

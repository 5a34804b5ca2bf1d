#include "core/owner_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vrlq {

namespace {

// Made in a statement of its own: the temporary Error must be gone before the exception is
// handed to another thread (copies of an exception's message share one reference count).
std::exception_ptr stopped_error() {
    auto e = std::make_exception_ptr(Error(kOwnerThreadStopped));
    return e;
}

}  // namespace

OwnerThread::OwnerThread() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw Error(std::strerror(errno));
    thread_ = std::thread([this] { loop(); });
}

OwnerThread::~OwnerThread() {
    shutdown();
    close(wake_fd_);
}

void OwnerThread::post(std::unique_ptr<Request> r) {
    {
        std::lock_guard lk(m_);
        if (!stopping_) {
            queue_.push_back(std::move(r));
            wake();
            return;
        }
    }
    r->fail(stopped_error());
}

void OwnerThread::wake() {
    std::uint64_t one = 1;
    // Only fails when the counter is about to overflow, and then the thread is awake anyway.
    (void)!write(wake_fd_, &one, sizeof one);
}

void OwnerThread::shutdown() {
    if (on_owner_thread()) fail_fast("owner thread", "shut down from its own thread");
    std::deque<std::unique_ptr<Request>> left;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        left.swap(queue_);
        wake();
    }
    // Fail the waiting requests first: their callers need not wait for a request still running.
    for (auto& r : left) r->fail(stopped_error());
    if (thread_.joinable()) thread_.join();
}

void OwnerThread::watch(int fd, short events, std::function<void(short)> on_ready, Clock::time_point not_before) {
    if (!on_owner_thread()) fail_fast("owner thread", "a socket was watched from another thread");
    watched_[fd] = {events, std::move(on_ready), not_before};
}

void OwnerThread::unwatch(int fd) {
    if (!on_owner_thread()) fail_fast("owner thread", "a socket was unwatched from another thread");
    watched_.erase(fd);
}

void OwnerThread::loop() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        auto now = Clock::now();
        std::optional<Clock::time_point> next_due;  // the first watch that is not polled yet
        for (const auto& [fd, entry] : watched_) {
            if (entry.not_before > now) {
                next_due = next_due ? std::min(*next_due, entry.not_before) : entry.not_before;
                continue;
            }
            fds.push_back(pollfd{fd, entry.events, 0});
        }
        timespec until_due{};
        if (next_due) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next_due - now).count();
            until_due = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        if (ppoll(fds.data(), fds.size(), next_due ? &until_due : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            fail_fast("owner thread", std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(wake_fd_, &count, sizeof count);
        }
        std::deque<std::unique_ptr<Request>> batch;
        {
            std::lock_guard lk(m_);
            if (stopping_) return;  // shutdown took what was queued and fails it
            batch.swap(queue_);
        }
        for (auto& r : batch) r->run();
        // A callback may watch or unwatch descriptors: look each one up again before calling it.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = watched_.find(fds[i].fd);
            // Watched again meanwhile with a later start: reported once it is polled again.
            if (it != watched_.end() && it->second.not_before <= Clock::now()) {
                auto on_ready = it->second.on_ready;  // a copy: the callback may unwatch itself
                on_ready(fds[i].revents);
            }
        }
    }
}

}  // namespace vrlq

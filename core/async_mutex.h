#pragma once
// A first-in-first-out mutex for coroutines: a waiter suspends, no thread blocks, and the lock is
// handed to waiters strictly in the order they asked. A place in the queue can also be taken
// synchronously (enqueue) and awaited later, so that calls keep the order in which they arrived
// even when their coroutines start in another order.
#include <asio.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <algorithm>

namespace vrlq {

class AsyncMutex {
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void wake() = 0;
    };
    struct Slot {
        bool granted = false;
        std::unique_ptr<Waiter> waiter;  // set once someone awaits the slot
    };

public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Releases the lock when destroyed.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) { release(); m_ = std::exchange(o.m_, nullptr); }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    // A place in the queue, taken now, awaited later.
    // Dropping a ticket that was never acquired gives its place up.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : mutex_(o.mutex_), slot_(std::move(o.slot_)) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) { give_up(); mutex_ = o.mutex_; slot_ = std::move(o.slot_); }
            return *this;
        }
        ~Ticket() { give_up(); }

        asio::awaitable<Guard> acquire() {
            auto slot = std::move(slot_);
            co_await mutex_->wait(slot);
            co_return Guard(mutex_);
        }

    private:
        void give_up() {
            if (slot_) mutex_->abandon(std::move(slot_));
        }
        friend class AsyncMutex;
        Ticket(AsyncMutex* m, std::shared_ptr<Slot> s) : mutex_(m), slot_(std::move(s)) {}
        AsyncMutex* mutex_ = nullptr;
        std::shared_ptr<Slot> slot_;
    };

    Ticket enqueue() {
        auto slot = std::make_shared<Slot>();
        std::lock_guard lk(m_);
        if (!locked_) {
            locked_ = true;
            slot->granted = true;
        } else {
            queue_.push_back(slot);
        }
        return Ticket(this, std::move(slot));
    }

    asio::awaitable<Guard> lock() { co_return co_await enqueue().acquire(); }

    // Non-waiting attempt; used where a caller must never suspend.
    bool try_lock_now(Guard& out) {
        std::lock_guard lk(m_);
        if (locked_) return false;
        locked_ = true;
        out = Guard(this);
        return true;
    }

private:
    template <class Handler>
    struct WaiterFor : Waiter {
        explicit WaiterFor(Handler h) : handler(std::move(h)) {}
        void wake() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        }
        Handler handler;
    };

    asio::awaitable<void> wait(std::shared_ptr<Slot> slot) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this, slot](auto handler) {
                std::unique_lock lk(m_);
                if (slot->granted) {
                    lk.unlock();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, std::move(handler));
                    return;
                }
                slot->waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
            },
            asio::use_awaitable);
    }

    void abandon(std::shared_ptr<Slot> slot) {
        {
            std::lock_guard lk(m_);
            if (!slot->granted) {
                std::erase(queue_, slot);
                return;
            }
        }
        unlock();
    }

    void unlock() {
        std::unique_ptr<Waiter> to_wake;
        {
            std::lock_guard lk(m_);
            if (queue_.empty()) {
                locked_ = false;
                return;
            }
            auto next = std::move(queue_.front());
            queue_.pop_front();
            next->granted = true;
            to_wake = std::move(next->waiter);
        }
        if (to_wake) to_wake->wake();
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Slot>> queue_;
};

}  // namespace vrlq

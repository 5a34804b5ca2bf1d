#include "app/bridge/dispatcher.h"

#include "core/diagnostic.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cstdio>

namespace vrlq {

void CommandTable::add(Command c) {
    auto pos = std::lower_bound(sorted_.begin(), sorted_.end(), c.name,
                                [](const Command& a, std::string_view n) { return a.name < n; });
    if (pos != sorted_.end() && pos->name == c.name) fail_fast("duplicate command", std::string(c.name));
    sorted_.insert(pos, c);
}

const Command* CommandTable::find(std::string_view name) const {
    auto pos = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                [](const Command& a, std::string_view n) { return a.name < n; });
    return pos != sorted_.end() && pos->name == name ? &*pos : nullptr;
}

Reply reply_from(const std::exception_ptr& err) {
    try {
        std::rethrow_exception(err);
    } catch (const Error& e) {
        return Reply::failure(e.what());
    } catch (const std::exception& e) {
        // Not a sentence of ours: a fault. Say so instead of hiding it.
        print_diagnostic(std::string("unexpected failure in a command: ") + e.what());
        return Reply::failure(std::string("internal error: ") + e.what());
    }
}

bool Dispatcher::dispatch(Call& call) {
    const Command* cmd = table_.find(call.cmd);
    if (!cmd) return false;
    call.arrival = next_arrival_.fetch_add(1);

    if (cmd->sync) {
        auto respond = std::move(call.respond);
        Reply reply;
        try {
            Args args(app_, std::move(call));
            reply = Reply::success(cmd->sync(args));
        } catch (...) {
            reply = reply_from(std::current_exception());
        }
        respond(std::move(reply));
        return true;
    }

    // Take this call's place in its order queue now, on the delivering thread, so that calls of
    // one key run in arrival order whatever order their tasks start in.
    AsyncMutex::Ticket turn;
    std::string order_value;
    if (!cmd->order_key.empty() && call.args.is_object() && !call.bytes_body) {
        auto it = call.args.find(cmd->order_key);
        if (it != call.args.end() && it->is_string()) {
            order_value = it->get<std::string>();
            std::lock_guard lk(order_mu_);
            auto& q = order_queues_[order_value];
            if (!q) q = std::make_shared<AsyncMutex>();
            turn = q->enqueue();
        }
    }
    asio::co_spawn(app_.runtime().executor(), run_async(cmd, std::move(call), std::move(turn), std::move(order_value)),
                   asio::detached);
    return true;
}

asio::awaitable<void> Dispatcher::run_async(const Command* cmd, Call call, AsyncMutex::Ticket turn,
                                            std::string order_value) {
    auto respond = std::move(call.respond);
    AsyncMutex::Guard in_order;
    if (!order_value.empty()) in_order = co_await turn.acquire();
    Reply reply;
    try {
        Args args(app_, std::move(call));
        // Not one conditional expression with two co_awaits: GCC 12 miscompiles that.
        if (cmd->async_text)
            reply = Reply::success(co_await cmd->async_text(args));
        else
            reply = Reply::success(co_await cmd->async(args));
    } catch (...) {
        reply = reply_from(std::current_exception());
    }
    // Give the turn on before answering: once the last answer is out, the caller may tear the
    // dispatcher down, so nothing after `respond` may touch it.
    if (!order_value.empty()) {
        in_order.release();
        release_order_queue(order_value);
    }
    respond(std::move(reply));
}

void Dispatcher::release_order_queue(const std::string& value) {
    std::lock_guard lk(order_mu_);
    auto it = order_queues_.find(value);
    // Drop the queue once nobody holds or awaits it, so closed sessions leave nothing behind.
    if (it != order_queues_.end() && it->second.use_count() == 1) {
        AsyncMutex::Guard probe;
        if (it->second->try_lock_now(probe)) {
            probe.release();
            order_queues_.erase(it);
        }
    }
}

}  // namespace vrlq

#pragma once
// Routes each named command of the page to its handler. Each subsystem registers its own
// commands in the table; a name that is not registered is not handled.
#include "app/bridge/args.h"
#include "core/async_mutex.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vrlq {

using SyncHandler = Json (*)(Args&);
using AsyncHandler = asio::awaitable<Json> (*)(Args&);
using AsyncTextHandler = asio::awaitable<JsonText> (*)(Args&);

struct Command {
    std::string_view name;
    SyncHandler sync = nullptr;    // runs at once on the thread that delivered the call
    AsyncHandler async = nullptr;  // runs as one task on the runtime
    // When set: calls whose argument of this key has the same text value run one after another,
    // in the order they arrived (keystrokes and resizes of one session).
    std::string_view order_key;
    AsyncTextHandler async_text = nullptr;  // as `async`, for a result it writes as JSON text itself
};

class CommandTable {
public:
    void add_sync(std::string_view name, SyncHandler h) { add({name, h, nullptr, {}}); }
    void add_async(std::string_view name, AsyncHandler h) { add({name, nullptr, h, {}}); }
    void add_ordered(std::string_view name, std::string_view key, AsyncHandler h) { add({name, nullptr, h, key}); }
    void add_async_text(std::string_view name, AsyncTextHandler h) { add({name, nullptr, nullptr, {}, h}); }
    void add(Command c);

    // Exact, byte-for-byte match; allocates nothing.
    const Command* find(std::string_view name) const;
    const std::vector<Command>& commands() const { return sorted_; }

private:
    std::vector<Command> sorted_;
};

// Every command the program has, from each subsystem that is built.
CommandTable all_commands();

class Dispatcher {
public:
    Dispatcher(App& app, CommandTable table) : app_(app), table_(std::move(table)) {}

    // Handles the call and returns true when the name is one of ours; the answer comes through
    // call.respond (at once for a synchronous command, later for an asynchronous one). Returns
    // false, leaving the call unanswered, for any other name.
    bool dispatch(Call& call);

private:
    asio::awaitable<void> run_async(const Command* cmd, Call call, AsyncMutex::Ticket turn, std::string order_value);
    void release_order_queue(const std::string& value);

    App& app_;
    CommandTable table_;
    std::mutex order_mu_;
    std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> order_queues_;
    std::atomic<std::uint64_t> next_arrival_{1};
};

// Runs a handler and turns its outcome into the one reply: the JSON result, or the text of a
// vrlq::Error (argument failures included).
Reply reply_from(const std::exception_ptr& err);

}  // namespace vrlq

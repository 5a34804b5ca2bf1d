// The dispatcher and the routing in front of it: exact names, every kind of argument with its
// failure text, one answer per call, and the order of calls that share a session id.
#include "app/bridge/dispatcher.h"
#include "app/bridge/router.h"
#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <random>

using namespace vrlq;

namespace {

// A record with the shape of a host draft, to exercise the record reader.
struct Draft {
    // The field list gives the record's order as well as its names: a draft sent as an array is
    // matched by position, so `[null, "web", "h", 22, null, "root"]` puts "web" in label and
    // "root" in username. The name "HostDraft" comes back in the failure text when the value is
    // neither form, as with `"web"` or `1`.
    static Json read(const Json& v) {
        RecordReader r(v, "HostDraft", {"group_id", "label", "hostname", "port", "protocol", "username"});
        Json out = Json::object();
        // Null and absent both end as -1, which lets the echoed result show that no group was
        // given.
        out["group_id"] = r.optional("group_id", read_i64).value_or(-1);
        // Fields are read one after another and the first failure ends the read. `["x"]` therefore
        // fails on group_id, as a string where an i64 is expected, and not on the missing label.
        out["label"] = r.required("label", read_string);
        out["hostname"] = r.required("hostname", read_string);
        out["port"] = r.required("port", read_u16);
        // A null in this place counts as left out, so the array form with null here yields "ssh".
        out["protocol"] = r.or_default("protocol", read_string, std::string("ssh"));
        out["username"] = r.required("username", read_string);
        return out;
    }
};

// Guards order_seen while session_write handlers for different sessions append to it at the same
// time.
std::mutex order_mu;
std::vector<std::string> order_seen;

// Handlers that only read their arguments and echo what reached them: the reading is under test.
CommandTable test_table() {
    CommandTable t;
    // The handlers capture nothing. A coroutine lambda's captures live in the lambda object and
    // not in the coroutine frame, so a capture added here would have to outlive every suspension.
    t.add_async("host_add", [](Args& a) -> asio::awaitable<Json> { co_return a.record<Draft>("draft"); });
    t.add_async("host_delete", [](Args& a) -> asio::awaitable<Json> { co_return a.integer("id"); });
    t.add_async("group_add", [](Args& a) -> asio::awaitable<Json> {
        // Null and a missing key both give no value. A misspelt key such as `parent_id` is not an
        // error: it is ignored and the parent comes out null.
        auto parent = a.opt_integer("parentId");
        auto name = a.text("name");
        co_return Json{{"parent", parent ? Json(*parent) : Json()}, {"name", name}};
    });
    t.add_async("session_resize", [](Args& a) -> asio::awaitable<Json> {
        auto id = a.text("id");
        // Each value is read in its own statement, so with several bad ones the first read decides
        // the failure text. The range is that of u16: 65535 and 0 pass, 70000 and -1 are refused
        // as values, and 80.0 is refused for its type.
        auto cols = a.small_uinteger("cols");
        auto rows = a.small_uinteger("rows");
        co_return Json::array({id, cols, rows});
    });
    // Covers the full unsigned range: 18446744073709551615 comes back unchanged, `-0` reads as 0,
    // and -5 is refused.
    t.add_async("session_ack", [](Args& a) -> asio::awaitable<Json> { co_return a.uinteger("bytes"); });
    t.add_async("settings_write", [](Args& a) -> asio::awaitable<Json> {
        auto v = a.opt_json("value");
        // The two result shapes use different keys so that a row can tell "no value" from a value
        // that was passed. An explicit null lands in the "none" branch, just like a missing key.
        co_return v ? Json{{"value", *v}} : Json{{"none", true}};
    });
    t.add_sync("snippet_fill", [](Args& a) -> Json {
        // Read only for its check; the text itself is dropped.
        a.text("body");
        return a.text_map("values");
    });
    t.add_async("trigger_enable", [](Args& a) -> asio::awaitable<Json> { co_return a.flag("enabled"); });
    t.add_async("session_open", [](Args& a) -> asio::awaitable<Json> {
        // The record is dropped, but reading it before the channel settles which failure is
        // reported when both are bad.
        a.record<Draft>("spec");
        // The number after the `__CHANNEL__:` prefix must be there and fit 32 bits: 7 passes,
        // 4294967296 (2 to the 32nd) does not. A string of the wrong form gets the channel's own
        // failure text, while a value that is no string gets the usual argument failure.
        co_return a.channel("channel").id();
    });
    // Its arguments are never looked at, so surplus keys do no harm.
    t.add_sync("is_elevated", [](Args&) -> Json { return true; });
    // The second parameter names the argument whose value picks the queue: calls with the same id
    // run in arrival order, whatever pauses the handler makes.
    t.add_ordered("session_write", "id", [](Args& a) -> asio::awaitable<Json> {
        auto id = a.text("id");
        auto data = a.text("data");
        // Random small pauses make later tasks want to overtake earlier ones.
        thread_local std::mt19937 rng{std::random_device{}()};
        // The pause is 0 to 299 microseconds. The generator is per thread because std::mt19937
        // must not be used from several threads without a lock.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(rng() % 300));
        co_await t.async_wait(asio::use_awaitable);
        // Taken only after the wait, so the mutex is never held across a suspension, after which
        // the coroutine may resume on another thread.
        std::lock_guard lk(order_mu);
        order_seen.push_back(id + ":" + data);
        co_return nullptr;
    });
    return t;
}

class DispatcherTest : public ::testing::Test {
protected:
    // Each member is built from ones declared above it and destroyed in reverse, so the
    // declaration order must stay as it is.
    test::RecordingHost host;
    Runtime runtime{4};
    App app{host, runtime};
    Dispatcher dispatcher{app, test_table()};
    Router router{dispatcher};

    // A task still finishes its last steps (leaving its order queue) after it has answered: stop
    // the runtime before the dispatcher goes.
    void TearDown() override { runtime.shutdown(); }

    // Sends one call through the router and blocks until it is answered. A refusal by the router
    // must also go through `respond`, or the wait below would never end.
    Reply call(const std::string& cmd, Json args, bool bytes_body = false) {
        std::promise<Reply> p;
        auto f = p.get_future();
        Call c;
        c.cmd = cmd;
        c.args = std::move(args);
        c.bytes_body = bytes_body;
        int answers = 0;
        c.respond = [&p, &answers](Reply r) {
            // Setting a promise twice throws std::future_error, so later answers are only counted
            // and do not throw inside the callback.
            if (++answers == 1) p.set_value(std::move(r));
        };
        router.route(std::move(c));
        auto r = f.get();
        EXPECT_EQ(answers, 1);
        return r;
    }
};

struct Case {
    const char* cmd;
    const char* args;  // JSON text
    bool ok;
    const char* expected;  // JSON text of the result, or the failure text
};

// Integer rows sit on the edges of their types: 9223372036854775808 is one above the largest i64
// and fails as a value, while `1e3` fails as a type, because its JSON form is floating point even
// though it is a whole number.
const Case kCases[] = {
    // Names match exactly, case and every byte included.
    {"Host_add", "{}", false, "Command Host_add not found"},
    {"host_add ", "{}", false, "Command host_add  not found"},
    {"is_elevated", R"({"ignored": 1})", true, "true"},
    // Missing keys, wrong kinds, out of range.
    {"host_add", "{}", false, "invalid args `draft` for command `host_add`: command host_add missing required key draft"},
    {"host_add", R"({"draft": {"label": "a", "hostname": "h", "port": 22}})", false,
     "invalid args `draft` for command `host_add`: missing field `username`"},
    {"host_add", R"({"draft": ["x"]})", false,
     "invalid args `draft` for command `host_add`: invalid type: string \"x\", expected i64"},
    {"host_add", R"({"draft": [null, "web", "h", 22, null, "root"]})", true,
     R"({"group_id":-1,"label":"web","hostname":"h","port":22,"protocol":"ssh","username":"root"})"},
    {"host_add", R"({"draft": [null, "web", "h", 22, null, "root", 7]})", false,
     "invalid args `draft` for command `host_add`: invalid length 7, expected fewer elements in array"},
    {"host_add", R"({"draft": "web"})", false,
     "invalid args `draft` for command `host_add`: invalid type: string \"web\", expected struct HostDraft"},
    {"group_add", R"({"parentId": null, "name": "a"})", true, R"({"parent":null,"name":"a"})"},
    {"group_add", R"({"name": "a"})", true, R"({"parent":null,"name":"a"})"},
    {"group_add", R"({"parent_id": 4, "name": "a"})", true, R"({"parent":null,"name":"a"})"},
    {"host_delete", R"({"id": 1e3})", false,
     "invalid args `id` for command `host_delete`: invalid type: floating point `1000.0`, expected i64"},
    {"host_delete", R"({"id": 2.5})", false,
     "invalid args `id` for command `host_delete`: invalid type: floating point `2.5`, expected i64"},
    {"host_delete", R"({"id": null})", false,
     "invalid args `id` for command `host_delete`: invalid type: null, expected i64"},
    {"host_delete", R"({"id": "7"})", false,
     "invalid args `id` for command `host_delete`: invalid type: string \"7\", expected i64"},
    {"host_delete", R"({"id": 9223372036854775808})", false,
     "invalid args `id` for command `host_delete`: invalid value: integer `9223372036854775808`, expected i64"},
    {"host_delete", R"({"id": -9223372036854775808})", true, "-9223372036854775808"},
    {"session_resize", R"({"id": "s1", "cols": 70000, "rows": 24})", false,
     "invalid args `cols` for command `session_resize`: invalid value: integer `70000`, expected u16"},
    {"session_resize", R"({"id": "s1", "cols": -1, "rows": 24})", false,
     "invalid args `cols` for command `session_resize`: invalid value: integer `-1`, expected u16"},
    {"session_resize", R"({"id": "s1", "cols": 80.0, "rows": 24})", false,
     "invalid args `cols` for command `session_resize`: invalid type: floating point `80.0`, expected u16"},
    {"session_resize", R"({"id": "s1", "cols": 65535, "rows": 0})", true, R"(["s1",65535,0])"},
    {"session_ack", R"({"bytes": -5})", false,
     "invalid args `bytes` for command `session_ack`: invalid value: integer `-5`, expected u64"},
    {"session_ack", R"({"bytes": 0})", true, "0"},
    {"session_ack", R"({"bytes": -0})", true, "0"},
    {"session_ack", R"({"bytes": 18446744073709551615})", true, "18446744073709551615"},
    {"settings_write", "{}", true, R"({"none":true})"},
    {"settings_write", R"({"value": null})", true, R"({"none":true})"},
    {"settings_write", R"({"value": [1, {"a": 2.5}]})", true, R"({"value":[1,{"a":2.5}]})"},
    {"snippet_fill", R"({"body": "x", "values": ["a"]})", false,
     "invalid args `values` for command `snippet_fill`: invalid type: sequence, expected a map"},
    {"snippet_fill", R"({"body": "x", "values": {"a": 1}})", false,
     "invalid args `values` for command `snippet_fill`: invalid type: integer `1`, expected a string"},
    {"snippet_fill", R"({"body": "x", "values": {"b": "2", "a": "1"}})", true, R"({"a":"1","b":"2"})"},
    {"trigger_enable", R"({"enabled": 1})", false,
     "invalid args `enabled` for command `trigger_enable`: invalid type: integer `1`, expected a boolean"},
    // Byte channels.
    {"session_open", R"({"spec": [null, "a", "h", 22, null, "u"], "channel": "__CHANNEL__:7"})", true, "7"},
    {"session_open", R"({"spec": [null, "a", "h", 22, null, "u"], "channel": "7"})", false,
     "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
    {"session_open", R"({"spec": [null, "a", "h", 22, null, "u"], "channel": "__CHANNEL__:4294967296"})", false,
     "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
    {"session_open", R"({"spec": [null, "a", "h", 22, null, "u"], "channel": "__CHANNEL__:"})", false,
     "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
    {"session_open", R"({"spec": [null, "a", "h", 22, null, "u"], "channel": 5})", false,
     "invalid args `channel` for command `session_open`: invalid type: integer `5`, expected a string"},
    // Values are read in order: a bad spec is reported, not the bad channel after it.
    {"session_open", R"({"spec": 1, "channel": 5})", false,
     "invalid args `spec` for command `session_open`: invalid type: integer `1`, expected struct HostDraft"},
    // The permission check and plugins.
    {"plugin:dialog|message", "{}", false, "Command plugin:dialog|message not allowed by ACL"},
    {"plugin:window|close", "{}", false, "Command plugin:window|close not allowed by ACL"},
    {"plugin:fs|read_file", "{}", false, "Command plugin:fs|read_file not allowed by ACL"},
    {"plugin:window|set_title", "{}", false, "plugin window not found"},
};

}  // namespace

TEST_F(DispatcherTest, ArgumentsAndNamesGiveTheirExactAnswers) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        // The parse result is dereferenced directly, so each row's text has to be valid JSON.
        Reply r = call(c.cmd, *parse_json(c.args));
        EXPECT_EQ(r.ok, c.ok);
        // Successes are compared as dumped text, which holds a number to its printed form. A
        // failure's value is a plain JSON string, so its row is not parsed.
        if (c.ok)
            EXPECT_EQ(r.value.dump(), parse_json(c.expected)->dump());
        else
            EXPECT_EQ(r.value, Json(c.expected));
    }
}

TEST_F(DispatcherTest, BytesBodyIsRefusedWithTheKeyItLacked) {
    // With a bytes payload there are no keys to search, so the failure differs from the "missing
    // required key" text of the table.
    Reply r = call("host_delete", nullptr, /*bytes_body=*/true);
    EXPECT_EQ(r.value, Json("invalid args `id` for command `host_delete`: command host_delete expected a value for "
                            "key id but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, CallsFromAnotherOriginAreRefusedEvenForOurCommands) {
    std::promise<Reply> p;
    Call c;
    c.cmd = "is_elevated";
    c.respond = [&](Reply r) { p.set_value(std::move(r)); };
    // The same command succeeds in the table above under the default origin, so only the origin
    // can cause this refusal.
    router.route(std::move(c), CallOrigin{.own_page = false});
    EXPECT_EQ(p.get_future().get().value, Json("Command is_elevated not allowed by ACL"));
}

TEST_F(DispatcherTest, AsyncCallWithBadArgumentsIsHandledThenFailsFromItsTask) {
    std::promise<Reply> p;
    Call c;
    c.cmd = "host_delete";
    c.respond = [&](Reply r) { p.set_value(std::move(r)); };
    // Goes to the dispatcher without the router. True means that the call was taken on, not that
    // it succeeded: the missing `id` shows up only in the reply.
    EXPECT_TRUE(dispatcher.dispatch(c));
    EXPECT_FALSE(p.get_future().get().ok);
}

TEST_F(DispatcherTest, WritesToOneSessionKeepArrivalOrder) {
    // The list is global and outlives a test, so entries left by an earlier run in the same
    // process would upset the counts.
    order_seen.clear();
    constexpr int kWrites = 1000;
    std::vector<std::future<Reply>> answers;
    std::vector<std::shared_ptr<std::promise<Reply>>> promises;
    for (int i = 0; i < kWrites; ++i) {
        for (const char* id : {"s1", "s2"}) {
            // Shared with the callback, which keeps the promise alive after this loop pass has
            // ended.
            auto p = std::make_shared<std::promise<Reply>>();
            answers.push_back(p->get_future());
            Call c;
            c.cmd = "session_write";
            c.args = {{"id", id}, {"data", std::to_string(i)}};
            c.respond = [p](Reply r) { p->set_value(std::move(r)); };
            router.route(std::move(c));
        }
    }
    // Waiting for every answer means that every handler has appended its entry, so order_seen can
    // then be read without the lock.
    for (auto& a : answers) EXPECT_TRUE(a.get().ok);
    std::map<std::string, int> next;
    for (const auto& seen : order_seen) {
        auto colon = seen.find(':');
        auto id = seen.substr(0, colon);
        // A session's counter starts at 0 on first use. The entry "s1:12" needs next["s1"] to be
        // 12 and leaves it at 13. How the two sessions interleave is left open.
        EXPECT_EQ(std::stoi(seen.substr(colon + 1)), next[id]++) << id;
    }
    // Catches writes lost at the end, which the loop above would not notice.
    EXPECT_EQ(next["s1"], kWrites);
    EXPECT_EQ(next["s2"], kWrites);
}

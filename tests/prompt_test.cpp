// The prompt broker: nonces, the `prompt` event, and answers delivered through `prompt_respond`
// exactly once to a question that is still waited for.
#include "app/bridge/dispatcher.h"
#include "app/prompt_broker.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

using namespace vrlq;

namespace {

// Each test gets its own host, runtime, app and dispatcher. Members are built in the order
// declared, which matters here: app takes references to host and runtime, and dispatcher takes
// app.
class PromptTest : public ::testing::Test {
protected:
    test::RecordingHost host;
    Runtime runtime{2};
    App app{host, runtime};
    Dispatcher dispatcher{app, all_commands()};

    // The data directory is set before the app is set up, so that setup already sees the temporary
    // one.
    void SetUp() override {
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        setup_app(app);
    }

    // Sends an answer the way the page would and blocks until the command replies. The callback
    // holds a reference to the local promise, so this must not return before the reply has come.
    Reply respond(Json args) {
        std::promise<Reply> p;
        auto f = p.get_future();
        Call c;
        c.cmd = "prompt_respond";
        c.args = std::move(args);
        c.respond = [&p](Reply r) { p.set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.dispatch(c));
        return f.get();
    }

    // Installs a broker whose questions go to the page as `prompt` events.
    std::shared_ptr<PromptBroker> install_broker() {
        auto b = std::make_shared<PromptBroker>([this](const Json& p) { host.emit("prompt", p); });
        // The command finds its broker through this state; until it is set, every answer is
        // refused as in the first test.
        app.states().prompts->broker = b;
        return b;
    }

    // Counts from one over all events the host has recorded, whatever their name: with n = 2 it
    // waits for two events and returns the payload at index 1.
    Json wait_prompt(std::size_t n) {
        std::unique_lock lk(host.mu);
        host.cv.wait(lk, [&] { return host.events.size() >= n; });
        return host.events[n - 1].second;
    }

    // Returns at once while the question waits on the runtime, leaving the test thread free to
    // answer it.
    std::future<std::optional<PromptResponse>> ask(std::shared_ptr<PromptBroker> b, Prompt p) {
        return asio::co_spawn(runtime.executor(), b->ask(std::move(p)), asio::use_future);
    }

    test::TempDir dir;
};

}  // namespace

TEST_F(PromptTest, WithoutABrokerThereIsNothingToAnswer) {
    auto r = respond({{"nonce", "p1"}, {"response", {{"kind", "cancel"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "no active prompt broker");
}

TEST_F(PromptTest, AnswersReachTheirQuestionOnce) {
    auto broker = install_broker();
    auto first = ask(broker, prompt::Password{"alice", "db1"});
    // Waiting for this event before asking again fixes which question gets p1 and which p2.
    EXPECT_EQ(wait_prompt(1), Json::parse(R"({"kind":"password","nonce":"p1","username":"alice","host":"db1"})"));
    auto second = ask(broker, prompt::HostKey{{"h", 22, "ssh-ed25519", "SHA256:x", true}});
    EXPECT_EQ(wait_prompt(2), Json::parse(R"({"kind":"host_key","nonce":"p2","prompt":{"host":"h","port":22,
        "algorithm":"ssh-ed25519","fingerprint_sha256":"SHA256:x","changed":true}})"));

    // A text answer without "remember", with a key of no meaning.
    auto r = respond({{"nonce", "p1"}, {"response", {{"kind", "text"}, {"value", "pw"}, {"extra", 1}}}});
    EXPECT_EQ(r.value, true);
    auto got = first.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, PromptResponse::Kind::Text);
    EXPECT_EQ(got->value, "pw");
    EXPECT_FALSE(got->remember);
    // The first answer used up p1, so a well-formed second one yields false rather than an error,
    // just like the never issued p9.
    EXPECT_EQ(respond({{"nonce", "p1"}, {"response", {{"kind", "cancel"}}}}).value, false);
    EXPECT_EQ(respond({{"nonce", "p9"}, {"response", {{"kind", "cancel"}}}}).value, false);

    const std::string bad = "invalid args `response` for command `prompt_respond`: ";
    EXPECT_EQ(respond({{"nonce", "p2"}, {"response", {{"kind", "accept_host_key"}}}}).value,
              bad + "missing field `store`");
    EXPECT_EQ(respond({{"nonce", "p2"}, {"response", {{"kind", "maybe"}}}}).value,
              bad + "unknown variant `maybe`, expected one of `accept_host_key`, `reject_host_key`, `text`, `cancel`");
    // The refused answers left the question pending.
    EXPECT_EQ(respond({{"nonce", "p2"}, {"response", {{"kind", "accept_host_key"}, {"store", true}}}}).value, true);
    // Only the valid answer completes this future, so the result shows that neither malformed one
    // got through.
    auto key = second.get();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->kind, PromptResponse::Kind::AcceptHostKey);
    EXPECT_TRUE(key->store);
}

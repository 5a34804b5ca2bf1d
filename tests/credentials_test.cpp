// The credential source of SSH logins, driven as a login drives it: secrets from the unlocked
// vault, else asked through the real prompt broker, answered with `prompt_respond`; stored in the
// real inventory file only once the server has accepted them.
#include "app/bridge/dispatcher.h"
#include "app/secrets.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

using namespace vrlq;

namespace {

constexpr const char* kRef = "ask:password:alice@db1";

class Credentials : public ::testing::Test {
protected:
    test::TempDir dir;
    test::RecordingHost host;
    Runtime runtime{2};
    App app{host, runtime};
    Dispatcher dispatcher{app, all_commands()};
    std::shared_ptr<PromptBroker> broker;

    void SetUp() override {
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        setup_app(app);
        broker = std::make_shared<PromptBroker>([this](const Json& p) { host.emit("prompt", p); });
        app.states().prompts->broker = broker;
    }

    Reply call(const std::string& cmd, Json args = Json::object()) {
        std::promise<Reply> p;
        auto f = p.get_future();
        Call c;
        c.cmd = cmd;
        c.args = std::move(args);
        c.respond = [&p](Reply r) { p.set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.dispatch(c));
        return f.get();
    }

    // One SSH session's credential source.
    std::shared_ptr<AuthPrompter> session(bool remember = false) {
        return std::make_shared<AuthPrompter>(std::make_shared<SecretAsker>(broker), app.states().vault,
                                              app.states().db, remember);
    }
    std::future<std::optional<std::string>> secret(const std::shared_ptr<AuthPrompter>& p, std::string ref = kRef) {
        return asio::co_spawn(runtime.executor(), p->secret(std::move(ref)), asio::use_future);
    }
    AfterRefusal report(const std::shared_ptr<AuthPrompter>& p, SecretVerdict v, std::string ref = kRef) {
        return asio::co_spawn(runtime.executor(), p->report(std::move(ref), v), asio::use_future).get();
    }

    std::size_t prompts_shown() {
        std::lock_guard lk(host.mu);
        return host.events.size();
    }
    Json wait_prompt(std::size_t n) {
        std::unique_lock lk(host.mu);
        host.cv.wait(lk, [&] { return host.events.size() >= n; });
        return host.events[n - 1].second;
    }
    // Answers the n-th question of the run.
    void answer(std::size_t n, const std::string& value, bool remember) {
        Json nonce = wait_prompt(n)["nonce"];
        Reply r = call("prompt_respond", {{"nonce", nonce}, {"response", {{"kind", "text"}, {"value", value}, {"remember", remember}}}});
        EXPECT_EQ(r.value, true);
    }
    // The secret stored under the reference, read with the master passphrase: none when absent.
    std::optional<std::string> stored(const std::string& master, const std::string& ref = kRef) {
        store::Database db((dir / "com.qarn.vorlantique" / "inventory.db").string(), SQLITE_OPEN_READWRITE);
        auto value = store::read_secret(db, store::unlock_vault(db, master), ref);
        if (!value) return std::nullopt;
        return value->str();
    }
};

}  // namespace

TEST_F(Credentials, AnAnswerIsStoredOnlyOnceTheServerAcceptsIt) {
    ASSERT_TRUE(call("vault_create", {{"master", "m"}}).ok);

    // A mistyped password with "remember" ticked: refused, so never stored, and asked again.
    auto s1 = session();
    auto typo = secret(s1);
    EXPECT_EQ(wait_prompt(1), Json::parse(R"({"kind":"password","nonce":"p1","username":"alice","host":"db1"})"));
    answer(1, "typo", true);
    EXPECT_EQ(typo.get(), "typo");
    EXPECT_EQ(stored("m"), std::nullopt);
    EXPECT_EQ(report(s1, SecretVerdict::Refused), AfterRefusal::GiveUp);
    EXPECT_EQ(stored("m"), std::nullopt);

    auto right = secret(s1);
    answer(2, "right", true);
    EXPECT_EQ(right.get(), "right");
    EXPECT_EQ(report(s1, SecretVerdict::Accepted), AfterRefusal::GiveUp);
    EXPECT_EQ(stored("m"), "right");

    // A later session with the vault unlocked logs in without a question.
    auto s2 = session();
    EXPECT_EQ(secret(s2).get(), "right");
    EXPECT_EQ(report(s2, SecretVerdict::Accepted), AfterRefusal::GiveUp);
    EXPECT_EQ(prompts_shown(), 2u);

    // With the vault locked it asks again, and a ticked box stores nothing.
    ASSERT_TRUE(call("vault_lock").ok);
    auto s3 = session();
    auto asked = secret(s3);
    answer(3, "changed", true);
    EXPECT_EQ(asked.get(), "changed");
    report(s3, SecretVerdict::Accepted);
    EXPECT_EQ(stored("m"), "right");
}

TEST_F(Credentials, ARefusedStoredSecretIsAskedForAndReplaced) {
    ASSERT_TRUE(call("vault_create", {{"master", "m"}}).ok);
    // A session opened with remembering on stores an accepted answer without the box ticked.
    auto s1 = session(true);
    auto first = secret(s1);
    answer(1, "old", false);
    EXPECT_EQ(first.get(), "old");
    report(s1, SecretVerdict::Accepted);
    EXPECT_EQ(stored("m"), "old");

    // The password changed on the server: the stored one is tried once, then the user is asked.
    auto s2 = session();
    EXPECT_EQ(secret(s2).get(), "old");
    EXPECT_EQ(prompts_shown(), 1u);
    EXPECT_EQ(report(s2, SecretVerdict::Refused), AfterRefusal::AskUser);
    auto retry = secret(s2);
    answer(2, "new", false);
    EXPECT_EQ(retry.get(), "new");
    EXPECT_EQ(stored("m"), "old");  // not before the server says yes
    report(s2, SecretVerdict::Accepted);
    EXPECT_EQ(stored("m"), "new");

    auto s3 = session();
    EXPECT_EQ(secret(s3).get(), "new");
    EXPECT_EQ(prompts_shown(), 2u);

    // Refused again after the user's own answer: nothing more to try.
    auto s4 = session();
    EXPECT_EQ(secret(s4).get(), "new");
    EXPECT_EQ(report(s4, SecretVerdict::Refused), AfterRefusal::AskUser);
    auto wrong = secret(s4);
    answer(3, "wrong", true);
    EXPECT_EQ(wrong.get(), "wrong");
    EXPECT_EQ(report(s4, SecretVerdict::Refused), AfterRefusal::GiveUp);
    EXPECT_EQ(stored("m"), "new");
}

TEST_F(Credentials, SessionAnswersCancelsAndOtherForms) {
    auto s = session(true);
    // One question for a reference needed twice (a jump host and the target).
    auto jump = secret(s, "ask:passphrase:/home/u/key:1");
    EXPECT_EQ(wait_prompt(1), Json::parse(R"({"kind":"passphrase","nonce":"p1","key_path":"/home/u/key:1"})"));
    answer(1, "pp", false);
    EXPECT_EQ(jump.get(), "pp");
    EXPECT_EQ(secret(s, "ask:passphrase:/home/u/key:1").get(), "pp");

    // Cancelled: nothing, and the next use asks again.
    auto cancelled = secret(s, "ask:password:bob");
    EXPECT_EQ(wait_prompt(2), Json::parse(R"({"kind":"password","nonce":"p2","username":"bob","host":""})"));
    EXPECT_EQ(call("prompt_respond", {{"nonce", "p2"}, {"response", {{"kind", "cancel"}}}}).value, true);
    EXPECT_EQ(cancelled.get(), std::nullopt);
    auto again = secret(s, "ask:password:bob");
    answer(3, "b", false);
    EXPECT_EQ(again.get(), "b");

    // References of no known form ask nothing; a verdict on nothing handed out is no error.
    EXPECT_EQ(secret(s, "password:bob@h").get(), std::nullopt);
    EXPECT_EQ(secret(s, "ask:token:x").get(), std::nullopt);
    EXPECT_EQ(report(s, SecretVerdict::Refused, "ask:password:never@given"), AfterRefusal::GiveUp);
    EXPECT_EQ(prompts_shown(), 3u);

    // Keyboard-interactive answers are passed through and never kept.
    ASSERT_TRUE(call("vault_create", {{"master", "m"}}).ok);
    auto q = asio::co_spawn(runtime.executor(), s->ask({"n", "i", "Code:", false, "", "", 0}), asio::use_future);
    EXPECT_EQ(wait_prompt(4)["prompt"], Json::parse(R"({"name":"n","instructions":"i","prompt":"Code:","echo":false})"));
    answer(4, "123456", true);
    EXPECT_EQ(q.get(), "123456");
    EXPECT_EQ(call("vault_list").value, Json::array());
}

TEST_F(Credentials, AVaultUnlockedWhileTheQuestionIsOpenReceivesTheAnswer) {
    ASSERT_TRUE(call("vault_create", {{"master", "m"}}).ok);
    ASSERT_TRUE(call("vault_lock").ok);
    auto s = session();
    auto pending = secret(s);
    wait_prompt(1);
    ASSERT_TRUE(call("vault_unlock", {{"master", "m"}}).ok);
    answer(1, "pw", true);
    EXPECT_EQ(pending.get(), "pw");
    report(s, SecretVerdict::Accepted);
    EXPECT_EQ(stored("m"), "pw");
}

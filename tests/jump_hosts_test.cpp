// Jump hosts: the reading of the setting, and sessions through chains of real OpenSSH servers on
// loopback, each hop reached through the one before.
#include "ssh/jump_hosts.h"
#include "tests/support/login_sshd.h"

#include <gtest/gtest.h>

using namespace vrlq;
using namespace vrlq::test;
using Sshd = LoginSshd;
using vrlq::test::BridgeProcess;

namespace {

// "user host port ref" for a hop, "! reason" for an error.
std::vector<std::string> parsed(const std::string& text, const std::string& fallback = "alice") {
    auto list = ssh::parse_jump_hosts(text, fallback);
    std::vector<std::string> out;
    for (auto& h : list.hops)
        out.push_back(h.user + " " + h.host + " " + std::to_string(h.port) + " " + h.auth.secret_ref);
    for (auto& e : list.errors) out.push_back("! " + ssh::fmt_jump_host_error(e));
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(JumpHostList, ReadsEntriesAndNamesWhatIsWrongWithTheRest) {
    struct Case {
        std::string text, fallback;
        Lines want;
    };
    const std::vector<Case> cases = {
        {"admin@bastion:2222", "alice", {"admin bastion 2222 ask:password:admin@bastion"}},
        {"bastion", "alice", {"alice bastion 22 ask:password:alice@bastion"}},
        {"ops@[2001:db8::1]:22", "alice", {"ops [2001:db8::1] 22 ask:password:ops@[2001:db8::1]"}},
        {"bastion1, ops@bastion2:2200", "alice",
         {"alice bastion1 22 ask:password:alice@bastion1", "ops bastion2 2200 ask:password:ops@bastion2"}},
        {" ,\n a \n,,", "alice", {"alice a 22 ask:password:alice@a"}},
        {"a@b@c", "alice", {"a@b c 22 ask:password:a@b@c"}},
        {"bastion:+2222", "alice", {"alice bastion 2222 ask:password:alice@bastion:+2222"}},
        {"[::1]:22", "alice", {"alice [::1] 22 ask:password:alice@[::1]"}},
        {"root@bastion", "", {"root bastion 22 ask:password:root@bastion"}},
        {"@bastion", "alice", {"! `@bastion` is not a valid jump host: the user name is empty"}},
        {"bastion:", "alice", {"! `bastion:` is not a valid jump host: the port is not a number"}},
        {"bastion:ssh", "alice", {"! `bastion:ssh` is not a valid jump host: the port is not a number"}},
        {"bastion:+", "alice", {"! `bastion:+` is not a valid jump host: the port is not a number"}},
        {"bastion:-22", "alice", {"! `bastion:-22` is not a valid jump host: the port is not a number"}},
        {"bastion:65536", "alice", {"! `bastion:65536` is not a valid jump host: the port is not a number"}},
        {"[::1]", "alice", {"! `[::1]` is not a valid jump host: the port is not a number"}},
        {"bastion:0", "alice", {"! `bastion:0` is not a valid jump host: port 0 is not a destination"}},
        {"alice@", "alice", {"! `alice@` is not a valid jump host: the host is empty"}},
        {":22", "alice", {"! `:22` is not a valid jump host: the host is empty"}},
        {"bastion", "", {"! `bastion` is not a valid jump host: no user name, and none to fall back on"}},
        // The usable entries stay, in order; the chain is shortened, not refused.
        {"one, @x, two:2", "alice",
         {"alice one 22 ask:password:alice@one", "alice two 2 ask:password:alice@two",
          "! `@x` is not a valid jump host: the user name is empty"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text, c.fallback), c.want) << c.text;
}

namespace {

// A saved host on `target` that jumps through `hops`, with more settings.
Json host_through(BridgeProcess& bridge, const Sshd& target, const std::vector<const Sshd*>& hops,
                  const std::vector<std::pair<std::string, Json>>& settings = {}) {
    Json added = bridge.call("host_add", {{"draft", {{"label", "far"}, {"hostname", "127.0.0.1"}, {"port", target.port},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    std::string jumps;
    for (auto* h : hops) jumps += (jumps.empty() ? "" : ", ") + std::string(kUser) + "@127.0.0.1:" + std::to_string(h->port);
    bridge.call("settings_write", {{"scope", scope}, {"key", "jump_hosts"}, {"value", jumps}});
    for (auto& [key, value] : settings) bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}});
    return {{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
}

std::string grey(const std::string& text) { return "\x1b[90m" + text + "\x1b[0m"; }

}  // namespace

TEST(JumpHosts, TwoHopsCarryTheSessionToTheTarget) {
    Sshd hop1, hop2, target;
    Home home;
    BridgeProcess bridge({}, home.env());
    Json spec = host_through(bridge, target, {&hop1, &hop2});
    ASSERT_EQ(open_answering(bridge, spec, 1, kPassword), Json({{"ok", "s1"}}));
    std::string out = wait_for_text(bridge, 1, grey("[jump] 127.0.0.1:" + std::to_string(hop2.port)));
    EXPECT_LT(out.find(grey("[jump] 127.0.0.1:" + std::to_string(hop1.port))), out.find(grey("[jump] 127.0.0.1:" + std::to_string(hop2.port))));
    // Output of some size and input both cross the two bridges.
    bridge.call("session_write", {{"id", "s1"}, {"data", "seq 1 60000 | tr -d '\\n' | wc -c | sed 's/^/COUNT=/'; seq 59990 60000\n"}});
    wait_for_text(bridge, 1, "COUNT=");
    wait_for_text(bridge, 1, "59999\r\n60000");
    bridge.call("session_close", {{"id", "s1"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
}

// Each server's banner shows in the tab as the chain reaches it: the hop's after its "[jump]" line
// and ahead of the target's, also when the login to the hop is cancelled; with banner_display off
// neither shows.
TEST(JumpHosts, EachHopsBannerShowsAsTheChainReachesIt) {
    TempDir files;
    write_file(files / "hop", "Hop one only\n");
    write_file(files / "target", "Target only\n");
    Sshd hop("ed25519", kPasswordLogin, "Banner " + (files / "hop").string() + "\n");
    Sshd target("ed25519", kPasswordLogin, "Banner " + (files / "target").string() + "\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    const std::string jump_line = grey("[jump] 127.0.0.1:" + std::to_string(hop.port));

    Json opened = open_answering(bridge, host_through(bridge, target, {&hop}), 1, kPassword);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    std::string tab = wait_for_text(bridge, 1, "Target only\r\n");
    EXPECT_LT(tab.find(jump_line), tab.find("Hop one only\r\n")) << tab;
    EXPECT_LT(tab.find("Hop one only\r\n"), tab.find("Target only\r\n")) << tab;
    bridge.call("session_close", {{"id", opened["ok"]}});

    Json cancelled = open_responding(bridge, host_through(bridge, target, {&hop}), 2, [](const Json& p) {
        return p["kind"] == "host_key" ? Json{{"kind", "accept_host_key"}, {"store", false}} : Json{{"kind", "cancel"}};
    });
    EXPECT_TRUE(cancelled.contains("err")) << cancelled.dump();
    EXPECT_NE(bridge.channel(2).find("Hop one only\r\n"), std::string::npos) << bridge.channel(2);

    Json quiet = open_answering(bridge, host_through(bridge, target, {&hop}, {{"banner_display", false}}), 3, kPassword);
    ASSERT_TRUE(quiet.contains("ok")) << quiet.dump();
    bridge.call("session_write", {{"id", quiet["ok"]}, {"data", "echo \"MA\"\"RK\"\n"}});
    tab = wait_for_text(bridge, 3, "MARK");
    EXPECT_EQ(tab.find(" only\r\n"), std::string::npos) << tab;
    bridge.call("session_close", {{"id", quiet["ok"]}});
}

TEST(JumpHosts, AHopThatRefusesEndsTheOpenWithItsNumber) {
    Sshd hop1, target;
    Sshd refusing("ed25519", kPasswordLogin,
                  std::string("DenyUsers ") + kUser + "\n");
    Sshd no_forwarding("ed25519", kPasswordLogin,
                       "AllowTcpForwarding no\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    EXPECT_EQ(open_answering(bridge, host_through(bridge, target, {&hop1, &refusing}), 1, kPassword),
              Json({{"err", "authentication failed: jump host 127.0.0.1 (hop 2) rejected the credentials"}}));
    Json blocked = open_answering(bridge, host_through(bridge, target, {&hop1, &no_forwarding}), 2, kPassword);
    EXPECT_EQ(blocked["err"].get<std::string>().rfind("connection failed: reaching 127.0.0.1 through the chain: ", 0), 0u)
        << blocked.dump();
}

// A hop that takes the password only in part asks its second step's question (PAM's, through
// keyboard-interactive), naming the hop; a wrong answer is refused naming the hop and the step.
TEST(JumpHosts, AHopThatWantsASecondStepAsksItsQuestion) {
    Sshd target;
    Sshd hop("ed25519", "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n",
             "AuthenticationMethods password,keyboard-interactive\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    for (const std::string answer : {kPassword, "not the password"}) {
        SCOPED_TRACE(answer);
        std::vector<std::uint16_t> interactive_ports;
        Json opened = open_responding(bridge, host_through(bridge, target, {&hop}), ++channel, [&](const Json& p) {
            if (p["kind"] == "host_key") return Json{{"kind", "accept_host_key"}, {"store", false}};
            if (p["kind"] != "interactive") return password_answer(kPassword);
            interactive_ports.push_back(p["port"]);
            return password_answer(answer);
        });
        EXPECT_EQ(interactive_ports, std::vector<std::uint16_t>{hop.port});
        if (answer == kPassword) {
            ASSERT_TRUE(opened.contains("ok")) << opened.dump();
            bridge.call("session_close", {{"id", opened["ok"]}});
        } else {
            EXPECT_EQ(opened, Json({{"err", "authentication failed: jump host 127.0.0.1 (hop 1) rejected the credentials "
                                            "at step 2 (`keyboard-interactive`), after accepting `password`"}}));
        }
    }
}

// A hop whose key is not the one stored is refused like the target: asked about with checking on,
// and sent no password with checking off.
TEST(JumpHosts, AHopWithAChangedKeyGetsNoPassword) {
    Sshd hop1, target, other;
    Home home;
    home.trust(hop1.port, other);
    BridgeProcess bridge({}, home.env());
    EXPECT_EQ(open_answering(bridge, host_through(bridge, target, {&hop1}, {{"strict_host_key_checking", false}}), 1, kPassword),
              Json({{"err", "authentication failed: jump host 127.0.0.1 (hop 1) has changed its host key, so no "
                            "password is sent to it"}}));
    auto id = bridge.send("session_open", open_args(host_through(bridge, target, {&hop1}), 2));
    Json asked = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    EXPECT_EQ(asked["prompt"]["changed"], true);
    EXPECT_EQ(asked["prompt"]["port"], hop1.port);
    bridge.call("prompt_respond", answer(asked["nonce"], {{"kind", "reject_host_key"}}));
    EXPECT_EQ(bridge.wait_answer(id), Json({{"err", "connection failed: jump 127.0.0.1: the server's key was not accepted"}}));
}

// A hop written as an IPv6 address in brackets is known by the name OpenSSH gives it in
// known_hosts ("[::1]:port"): a changed key reads as changed and gets no password, and a key
// stored for it is one OpenSSH's own tools find under that name.
TEST(JumpHosts, AnIpv6HopIsKnownByTheNameOpenSshGivesIt) {
    Sshd hop("ed25519", kPasswordLogin, "ListenAddress [::1]\n"), target, other;
    ASSERT_TRUE(wait_for_port("::1", hop.port));
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    const std::string name = "[::1]:" + std::to_string(hop.port);
    auto key_of = [](const Sshd& s) {
        std::string line = s.key_line();
        return line.substr(0, line.find(' ', line.find(' ') + 1));
    };
    write_file(home.known_hosts(), name + " " + key_of(other) + "\n");
    BridgeProcess bridge({}, home.env());
    auto through_ipv6 = [&](std::vector<std::pair<std::string, Json>> settings) {
        Json spec = host_through(bridge, target, {}, settings);
        bridge.call("settings_write", {{"scope", {{"kind", "host"}, {"id", spec["hostId"]}}}, {"key", "jump_hosts"},
                                       {"value", std::string(kUser) + "@" + name}});
        return spec;
    };
    EXPECT_EQ(open_answering(bridge, through_ipv6({{"strict_host_key_checking", false}}), 1, kPassword),
              Json({{"err", "authentication failed: jump host [::1] (hop 1) has changed its host key, so no password "
                            "is sent to it"}}));

    // The right key, accepted and stored: the line is written under the hop's OpenSSH name.
    write_file(home.known_hosts(), "");
    Json stored = open_responding(bridge, through_ipv6({}), 2, [](const Json& p) {
        if (p["kind"] == "host_key") return Json{{"kind", "accept_host_key"}, {"store", true}};
        return password_answer(kPassword);
    });
    EXPECT_TRUE(stored.contains("ok")) << stored.dump();
    EXPECT_NE(read_file(home.known_hosts()).find(name + " " + key_of(hop)), std::string::npos) << read_file(home.known_hosts());
    EXPECT_EQ(run("ssh-keygen -F '" + name + "' -f " + home.known_hosts().string()).status, 0);
    if (stored.contains("ok")) bridge.call("session_close", {{"id", stored["ok"]}});
}

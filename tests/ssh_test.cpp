// SSH sessions against a real OpenSSH server on loopback, started by the test with its own host
// key and configuration, driven through the real bridge host as the page drives it.
#include "ssh/algorithms.h"
#include "ssh/hostkey.h"
#include "tests/support/bridge_process.h"
#include "tests/support/dropbear.h"
#include "tests/support/login_sshd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace vrlq;
using vrlq::test::BridgeProcess;
using vrlq::test::TempDir;

namespace {

using namespace vrlq::test;
using Sshd = LoginSshd;

// Open client ends of TCP connections to the loopback port (established, or closed by the server
// and not yet by us).
int client_sockets_to(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line, local, remote, state;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        fields >> state >> local >> remote >> state;
        if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port && (state == "01" || state == "08")) ++n;
    }
    return n;
}

auto any(const Json&) { return true; }

// The names of the events of one session, in order, as far as they have arrived.
std::vector<std::string> event_order(BridgeProcess& bridge) {
    std::vector<std::string> out;
    for (auto& e : bridge.events()) {
        std::string name = e["event"];
        if (name == "session_state") name += ":" + e["payload"]["state"].get<std::string>();
        if (e["payload"].contains("channel")) name += " (channel)";  // the first, before the open answers
        out.push_back(name);
    }
    return out;
}

// A pre-login banner with controls in it, and the tab's text of it: controls replaced, every line
// ended with CR LF.
const std::string kBanner = "Authorised use only\n\x1b[2Jcleared?\x07\nPassword expires in 3 days\n";
const std::string kBannerShown = "Authorised use only\r\n\uFFFD[2Jcleared?\uFFFD\r\nPassword expires in 3 days\r\n";

std::filesystem::path written(const std::filesystem::path& file, const std::string& text) {
    write_file(file, text);
    return file;
}

// OpenSSH's sshd (Banner) and Dropbear (-b) sending kBanner before the login.
struct BannerServers {
    TempDir files;
    Sshd sshd{"ed25519", kPasswordLogin, "Banner " + written(files / "banner", kBanner).string() + "\n"};
    Dropbear dropbear{{.banner = kBanner}};
    const std::pair<std::string, std::uint16_t> list[2] = {{"sshd", sshd.port}, {"dropbear", dropbear.port}};
};

}  // namespace

TEST(SshSession, FirstLoginAsksForTheKeyAndPasswordThenCarriesTheShell) {
    Sshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    auto open_id = bridge.send("session_open", open_args(spec_for(sshd), 1));

    Json key_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    EXPECT_EQ(key_prompt["prompt"]["fingerprint_sha256"], sshd.fingerprint());
    EXPECT_EQ(key_prompt["prompt"]["fingerprint_sha256"].get<std::string>().size(), 50u);
    EXPECT_EQ(key_prompt["prompt"]["algorithm"], "ssh-ed25519");
    EXPECT_EQ(key_prompt["prompt"]["changed"], false);
    EXPECT_EQ(key_prompt["prompt"]["port"], sshd.port);
    bridge.call("prompt_respond", answer(key_prompt["nonce"], {{"kind", "accept_host_key"}, {"store", true}}));

    Json pw_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    EXPECT_EQ(pw_prompt["username"], kUser);
    EXPECT_EQ(pw_prompt["host"], "127.0.0.1");
    bridge.call("prompt_respond", answer(pw_prompt["nonce"], password_answer(kPassword)));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"ok", "s1"}}));
    bridge.wait_event("session_state", state_of("s1", "open"));
    bridge.wait_event("session_latency", any);

    // The connect sequence in its order, as the pump handed it to the page.
    bridge.wait_event("session_crypto", any);  // (kept below by re-reading the log of events)
    // The stored key lets OpenSSH's own client through without a question about it.
    std::string kh = read_file(home.known_hosts());
    EXPECT_NE(kh.find("[127.0.0.1]:" + std::to_string(sshd.port) + " ssh-ed25519 "), std::string::npos) << kh;
    std::string ssh_out = run("ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                              home.known_hosts().string() + " -o GlobalKnownHostsFile=/dev/null -p " +
                              std::to_string(sshd.port) + " " + kUser + "@127.0.0.1 true").out;
    EXPECT_EQ(ssh_out.find("Host key verification failed"), std::string::npos) << ssh_out;
    EXPECT_NE(ssh_out.find("Permission denied"), std::string::npos) << ssh_out;

    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"USER=$(id -un) LANG=[$LANG]\"\n"}});
    wait_for_text(bridge, 1, "USER=vrlqtest");

    // A paste of 20,000 bytes arrives intact.
    std::string paste;
    for (int i = 0; paste.size() < 20000; ++i) paste += std::to_string(i % 10);
    paste.resize(20000);
    // Raw mode: a terminal in line mode would cut the long line.
    bridge.call("session_write", {{"id", "s1"}, {"data", "stty raw -echo; echo RE\"\"ADY; head -c 20000 | wc -c | sed s/^/COUNT=/; stty sane\n"}});
    wait_for_text(bridge, 1, "READY");
    bridge.call("session_write", {{"id", "s1"}, {"data", paste}});
    wait_for_text(bridge, 1, "COUNT=20000");

    bridge.call("session_write", {{"id", "s1"}, {"data", "exit 3\n"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "session is closed"}}));
    bridge.call("session_close", {{"id", "s1"}});
    // The connection's socket goes with the session.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); client_sockets_to(sshd.port) > 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket to the server is still open";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(SshSession, EventsComeInTheConnectOrderAndAStoredKeyAsksNothing) {
    Sshd sshd;
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    std::string line = sshd.key_line();
    std::ofstream(home.known_hosts()) << "# a comment kept as it is\n[127.0.0.1]:" << sshd.port << " "
                                      << line.substr(0, line.find(' ', line.find(' ') + 1)) << "\n";
    BridgeProcess bridge({}, home.env());
    auto open_id = bridge.send("session_open", open_args(spec_for(sshd), 1));
    Json pw_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw_prompt["nonce"], password_answer(kPassword)));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"ok", "s1"}}));
    bridge.wait_event("session_latency", [](const Json& p) { return p["id"] == "s1"; });
    // wait_event took the latency; what is left keeps its order.
    std::vector<std::string> order = event_order(bridge);
    // The first "connecting" is not told again.
    std::vector<std::string> want = {"session_state:connecting (channel)", "session_crypto", "session_state:authenticating",
                                     "session_state:open"};
    std::vector<std::string> got;
    for (auto& e : order)
        if (std::find(want.begin(), want.end(), e) != want.end()) got.push_back(e);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(order.begin(), order.end(), "session_state:connecting"), 0);
    for (auto& e : bridge.events()) EXPECT_NE(e["event"], "host_key");
    // The probe goes on: the next round trip comes about 10 s later.
    auto first = std::chrono::steady_clock::now();
    Json next = bridge.wait_event("session_latency", [](const Json& p) { return p["id"] == "s1"; });
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(5));
    EXPECT_GT(next["ms"].get<double>(), 0.0);
    bridge.call("session_close", {{"id", "s1"}});
}

// "Remember" keeps the password in the vault once the server has taken it: the next login with the
// vault unlocked asks nothing, and with the vault locked it asks again.
TEST(SshSession, ARememberedPasswordLogsInFromTheUnlockedVault) {
    Sshd sshd;
    Home home;
    home.trust(sshd.port, sshd);
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(bridge.call("vault_create", {{"master", "vault pass"}}), (Json{{"ok", nullptr}}));
    auto prompts = [&] {
        return std::count_if(bridge.events().begin(), bridge.events().end(),
                             [](const Json& e) { return e["event"] == "prompt"; });
    };

    auto first = bridge.send("session_open", open_args(spec_for(sshd), 1));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond",
                answer(pw["nonce"], {{"kind", "text"}, {"value", kPassword}, {"remember", true}}));
    EXPECT_EQ(bridge.wait_answer(first), Json({{"ok", "s1"}}));
    bridge.call("session_close", {{"id", "s1"}});

    auto before = prompts();
    EXPECT_EQ(bridge.call("session_open", open_args(spec_for(sshd), 2)), Json({{"ok", "s2"}}));
    bridge.wait_event("session_state", state_of("s2", "open"));
    EXPECT_EQ(prompts(), before) << "the unlocked vault answered the password";
    bridge.call("session_close", {{"id", "s2"}});

    ASSERT_EQ(bridge.call("vault_lock", Json::object()), (Json{{"ok", nullptr}}));
    auto third = bridge.send("session_open", open_args(spec_for(sshd), 3));
    Json asked = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(asked["nonce"], {{"kind", "cancel"}}));
    EXPECT_EQ(bridge.wait_answer(third)["err"],
              "authentication failed: the password question for `" + std::string(kUser) + "@127.0.0.1` was cancelled");
}

TEST(SshSession, AChangedKeyIsAskedAboutAndRejectingItEndsTheOpen) {
    Sshd sshd;
    Home home;
    Sshd other;  // only its key is used
    home.trust(sshd.port, other);
    BridgeProcess bridge({}, home.env());
    auto open_id = bridge.send("session_open", open_args(spec_for(sshd), 1));
    Json key_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    EXPECT_EQ(key_prompt["prompt"]["changed"], true);
    bridge.call("prompt_respond", answer(key_prompt["nonce"], {{"kind", "reject_host_key"}}));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"err", "host key rejected: the server's key was not accepted"}}));
}

// With host-key checking off, a key other than the stored one is let through with a notice, but
// the connection may be someone else's: no login request, so no password, reaches it.
TEST(SshSession, AChangedKeyWithoutStrictCheckingGetsNoPassword) {
    Sshd sshd("ed25519", "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n", "LogLevel DEBUG1\n");
    Sshd other;  // only its key is used
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    std::string line = other.key_line();
    std::ofstream(home.known_hosts()) << "[127.0.0.1]:" << sshd.port << " " << line.substr(0, line.find(' ', line.find(' ') + 1)) << "\n";
    BridgeProcess bridge({}, home.env());
    Json added = bridge.call("host_add", {{"draft", {{"label", "changed"}, {"hostname", "127.0.0.1"}, {"port", sshd.port},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    // Both methods that would carry something the user typed: keyboard-interactive first, then the password.
    for (auto [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"strict_host_key_checking", false}, {"prefer_keyboard_interactive", true}})
        ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}}), Json({{"ok", nullptr}}))
            << key;
    Json answer = bridge.call("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                         {"username", "u"}, {"cols", 80}, {"rows", 24}}, 1));
    EXPECT_EQ(answer, Json({{"err", "authentication failed: the host key has changed, so no password is sent to this server"}}));
    for (auto& e : bridge.events()) EXPECT_NE(e["event"], "prompt") << e.dump();
    // The red notice reached the tab ahead of the failure.
    EXPECT_NE(bridge.channel(1).find("\x1b[31m[ssh] the server's host key differs from the stored one"), std::string::npos)
        << bridge.channel(1);

    // The server saw our connection end (after the probe that found it listening) without a single login request.
    auto ours_ended = [](const std::string& log) {
        auto ours = log.find("remote software version libssh");
        return ours != std::string::npos && log.find("Connection closed by 127.0.0.1", ours) != std::string::npos;
    };
    std::string log;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); !ours_ended(log = read_file(sshd.log()));) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(log.find("kex: server->client cipher"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
}

TEST(SshSession, RefusedAndCancelledPasswordsEndTheOpenWithTheirTexts) {
    Sshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    auto open_id = bridge.send("session_open", open_args(spec_for(sshd), 1));
    Json key_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    bridge.call("prompt_respond", answer(key_prompt["nonce"], {{"kind", "accept_host_key"}, {"store", true}}));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw["nonce"], password_answer("wrong")));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"err", "authentication failed: server rejected credentials"}}));

    open_id = bridge.send("session_open", open_args(spec_for(sshd), 2));
    pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw["nonce"], {{"kind", "cancel"}}));
    EXPECT_EQ(bridge.wait_answer(open_id),
              Json({{"err", "authentication failed: the password question for `vrlqtest@127.0.0.1` was cancelled"}}));
}

namespace {

// The processes a process started, and theirs, from /proc.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) {
        out.push_back(child);
        for (pid_t grandchild : descendants(child)) out.push_back(grandchild);
    }
    return out;
}

}  // namespace

// The server side of a login dies (as when sshd is killed or the machine goes) while the user is
// being asked for the password: the open ends in one sentence; the other tab and the server's next
// logins are untouched.
TEST(SshSession, AServerKilledDuringLoginEndsTheOpenWithOneSentence) {
    Sshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    Json shell = {{"protocol", "local"}, {"host", "bash"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};
    ASSERT_EQ(bridge.call("session_open", open_args(shell, 1)), Json({{"ok", "s1"}}));

    auto open_id = bridge.send("session_open", open_args(spec_for(sshd), 2));
    Json key_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    bridge.call("prompt_respond", answer(key_prompt["nonce"], {{"kind", "accept_host_key"}, {"store", true}}));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    std::vector<pid_t> login = descendants(sshd.pid);
    ASSERT_FALSE(login.empty()) << "sshd serves the login in a process of its own";
    for (pid_t p : login) kill(p, SIGKILL);
    bridge.call("prompt_respond", answer(pw["nonce"], password_answer(kPassword)));
    Json failed = bridge.wait_answer(open_id);
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    std::string sentence = failed["err"];
    EXPECT_EQ(sentence.rfind("authentication failed: ", 0), 0u) << sentence;
    EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;

    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"STILL\"\"=HERE\"\n"}});
    wait_for_text(bridge, 1, "STILL=HERE");
    open_id = bridge.send("session_open", open_args(spec_for(sshd), 3));
    pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw["nonce"], password_answer(kPassword)));
    Json again = bridge.wait_answer(open_id);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    bridge.call("session_write", {{"id", again["ok"]}, {"data", "echo \"LOGGED\"\"=IN\"\n"}});
    wait_for_text(bridge, 3, "LOGGED=IN");
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(SshSession, SettingsChooseTheCipherAndReportUnknownWords) {
    Sshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    Json added = bridge.call("host_add", {{"draft", {{"label", "loop"}, {"hostname", "127.0.0.1"}, {"port", sshd.port},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
             {"kex_preference", "foo"},
             {"cipher_preference", "AES256-GCM, chacha20-poly1305"},
             {"strict_host_key_checking", false},
             {"remote_locale", " C.UTF-8 "}})
        ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}}), Json({{"ok", nullptr}}))
            << key;
    auto open_id = bridge.send("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                          {"username", "u"}, {"cols", 80}, {"rows", 24}}, 1));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw["nonce"], password_answer(kPassword)));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"ok", "s1"}}));
    Json crypto = bridge.wait_event("session_crypto", any);
    EXPECT_EQ(crypto["cipher"], "aes256-gcm@openssh.com");
    wait_for_text(bridge, 1, "\x1b[33m[ssh] unknown key exchange `foo` in the settings \u2014 ignored\x1b[0m");
    wait_for_text(bridge, 1, "\x1b[33m[ssh] host key NOT verified \u2014 ssh-ed25519 " + sshd.fingerprint());
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"L=[$LANG]\"\n"}});
    wait_for_text(bridge, 1, "L=[C.UTF-8]");
    bridge.call("session_close", {{"id", "s1"}});
}

// Notices about the settings come in the order the connect makes its steps: unknown algorithms and
// an X display that is none before connecting, remote forwards after the login, unknown terminal
// modes on the session channel before the pseudo-terminal request, and the X11 request after it.
TEST(SshSession, SettingsNoticesComeInTheOrderOfTheConnectSteps) {
    Sshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    const std::string cipher = "[ssh] unknown cipher `nonsense-cipher`", remote = "[forward] ",
                      mode = "[ssh] unknown terminal mode `bogus`", no_display = "[x11] `localhost` is not a display";
    struct Case {
        std::string display;
        std::vector<std::string> order;
    } cases[] = {{" localhost ", {cipher, no_display, remote, mode}}, {":0", {cipher, remote, mode, "[x11] "}}};
    int channel = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        Json opened = open_saved(bridge, "ssh", "127.0.0.1", sshd.port,
                                 {{"cipher_preference", "nonsense-cipher, aes256-gcm"},
                                  {"x11_forwarding", true},
                                  {"x11_display", c.display},
                                  {"remote_forwards", "not-a-port:127.0.0.1:80"},
                                  {"terminal_modes", "bogus=1"}},
                                 ++channel);
        ASSERT_EQ(opened, Json({{"ok", "s" + std::to_string(channel)}}));
        const std::string shown = wait_for_text(bridge, channel, c.order.back());
        std::size_t at = 0;
        for (const auto& notice : c.order) {
            auto found = shown.find(notice, at);
            ASSERT_NE(found, std::string::npos) << "`" << notice << "` after offset " << at << " in: " << shown;
            at = found + notice.size();
        }
        bridge.call("session_close", {{"id", opened["ok"]}});
    }
}

// The server's pre-login banner shows in the tab ahead of the shell, made inert (its controls
// replaced, its lines ended with CR LF), from OpenSSH's sshd (Banner) and Dropbear (-b); with
// banner_display off it does not show.
TEST(SshSession, ThePreLoginBannerShowsInertAheadOfTheShell) {
    const std::string& shown = kBannerShown;
    BannerServers servers;
    Home home;
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    for (const auto& [name, port] : servers.list) {
        for (bool display : {true, false}) {
            SCOPED_TRACE(name + (display ? ", banner shown" : ", banner off"));
            Json added = bridge.call("host_add", {{"draft", {{"label", name}, {"hostname", "127.0.0.1"}, {"port", port},
                                                             {"protocol", "ssh"}, {"username", kUser}}}});
            for (auto [key, value] : std::vector<std::pair<std::string, Json>>{{"strict_host_key_checking", false},
                                                                               {"banner_display", display}})
                ASSERT_EQ(bridge.call("settings_write", {{"scope", {{"kind", "host"}, {"id", added["ok"]}}}, {"key", key},
                                                         {"value", value}}),
                          Json({{"ok", nullptr}}));
            Json spec = {{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
            Json opened = open_answering(bridge, spec, ++channel, kPassword);
            ASSERT_TRUE(opened.contains("ok")) << opened.dump();
            bridge.call("session_write", {{"id", opened["ok"]}, {"data", "echo \"MA\"\"RK\"\n"}});
            std::string tab = wait_for_text(bridge, channel, "MARK");
            auto at = tab.find(shown);
            EXPECT_EQ(at != std::string::npos, display) << tab;
            if (display) {
                EXPECT_LT(at, tab.find("MARK")) << tab;
            }
            EXPECT_EQ(tab.find("Authorised use only\n"), std::string::npos) << tab;
            EXPECT_EQ(tab.find("\x1b[2J"), std::string::npos) << tab;
            bridge.call("session_close", {{"id", opened["ok"]}});
        }
    }
}

// The banner reaches the tab while the password is still asked (it answers the "none" request
// sent before any question), and a login that fails leaves it in the tab ahead of the failure
// answer: from sshd and Dropbear, after a wrong password given once the banner showed and after
// the question cancelled at once; with banner_display off it never shows.
TEST(SshSession, ThePreLoginBannerShowsWhileThePasswordIsAskedAndAfterAFailedLogin) {
    const std::string& shown = kBannerShown;
    BannerServers servers;
    struct Ending {
        std::string name;
        Json response;
        bool after_the_banner;  // answered once the banner is in the tab, else at once
        std::string error;
    };
    const Ending endings[] = {
        {"wrong password", password_answer("wrong"), true, "authentication failed: server rejected credentials"},
        {"cancelled", {{"kind", "cancel"}}, false,
         "authentication failed: the password question for `" + std::string(kUser) + "@127.0.0.1` was cancelled"},
    };
    Home home;
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    for (const auto& [name, port] : servers.list) {
        for (const Ending& ending : endings) {
            for (bool display : {true, false}) {
                SCOPED_TRACE(name + ", " + ending.name + (display ? ", banner shown" : ", banner off"));
                auto open_id = open_saved(bridge, "ssh", "127.0.0.1", port, {{"banner_display", display}}, ++channel, false)
                                   .get<std::int64_t>();
                Json asked = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
                if (display && ending.after_the_banner) wait_for_text(bridge, channel, shown);
                bridge.call("prompt_respond", answer(asked["nonce"], ending.response));
                EXPECT_EQ(bridge.wait_answer(open_id), Json({{"err", ending.error}}));
                const std::string& tab = bridge.channel(channel);
                EXPECT_EQ(tab.find(shown) != std::string::npos, display) << tab;
                EXPECT_EQ(tab.find(shown), tab.rfind(shown)) << tab;
                EXPECT_EQ(tab.find("\x1b[2J"), std::string::npos) << tab;
            }
        }
    }
}

// The "none" request that brings the banner counts as no failed try: with a single try allowed,
// sshd (MaxAuthTries) and Dropbear (-T) still take the password after it.
TEST(SshSession, TheFirstNoneRequestIsNotAFailedTry) {
    Sshd sshd("ed25519", kPasswordLogin, "MaxAuthTries 1\n");
    Dropbear dropbear({.banner = {}, .window = 0, .max_auth_tries = 1});
    const std::pair<std::string, std::uint16_t> servers[] = {{"sshd", sshd.port}, {"dropbear", dropbear.port}};
    Home home;
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    for (const auto& [name, port] : servers) {
        Json opened = open_answering(bridge, {{"host", "127.0.0.1"}, {"port", port}, {"username", kUser}, {"cols", 80},
                                              {"rows", 24}}, ++channel, kPassword);
        ASSERT_TRUE(opened.contains("ok")) << name << ": " << opened.dump();
        bridge.call("session_close", {{"id", opened["ok"]}});
    }
}

TEST(SshSession, KeyboardInteractiveQuestionsGoToTheUser) {
    Sshd sshd("ed25519", "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    Json spec = spec_for(sshd);
    spec["auth"] = "keyboard-interactive";
    auto open_id = bridge.send("session_open", open_args(spec, 1));
    Json key_prompt = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    bridge.call("prompt_respond", answer(key_prompt["nonce"], {{"kind", "accept_host_key"}, {"store", false}}));
    Json q = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "interactive"; });
    EXPECT_EQ(q["prompt"]["echo"], false);
    // Who asks is ours, for the dialog's heading.
    EXPECT_EQ(q["username"], kUser);
    EXPECT_EQ(q["host"], "127.0.0.1");
    EXPECT_EQ(q["port"], sshd.port);
    bridge.call("prompt_respond", answer(q["nonce"], password_answer(kPassword)));
    EXPECT_EQ(bridge.wait_answer(open_id), Json({{"ok", "s1"}}));
    bridge.call("session_close", {{"id", "s1"}});
}

TEST(SshSession, ReachingTheServerFailsWithItsTexts) {
    Home home;
    BridgeProcess bridge({}, home.env());
    Json added = bridge.call("host_add", {{"draft", {{"label", "v6"}, {"hostname", "127.0.0.1"}, {"port", 22},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    bridge.call("settings_write", {{"scope", scope}, {"key", "address_family"}, {"value", "ipv6"}});
    EXPECT_EQ(bridge.call("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                     {"username", "u"}, {"cols", 80}, {"rows", 24}}, 1)),
              Json({{"err", "connection failed: 127.0.0.1 has no IPv6 address"}}));
    bridge.call("settings_write", {{"scope", scope}, {"key", "address_family"}, {"value", "auto"}});
    // A first jump host that refuses the connection is named.
    bridge.call("settings_write", {{"scope", scope}, {"key", "jump_hosts"}, {"value", "127.0.0.1:1"}});
    Json refused = bridge.call("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                          {"username", "u"}, {"cols", 80}, {"rows", 24}}, 2));
    EXPECT_EQ(refused["err"].get<std::string>().rfind("connection failed: jump 127.0.0.1: ", 0), 0u) << refused.dump();
}

// A proxy that takes the connection and never answers its greeting: the connect time-out names it.
TEST(SshSession, AProxyThatNeverAnswersEndsAtTheConnectTimeOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connection; nobody reads
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int proxy_port = ntohs(addr.sin_port);

    Home home;
    BridgeProcess bridge({}, home.env());
    // 127.0.0.1 written as one number: loopback names never go through a proxy.
    Json added = bridge.call("host_add", {{"draft", {{"label", "far"}, {"hostname", "2130706433"}, {"port", 22},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    for (auto [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", proxy_port},
             {"connect_timeout_secs", 2}})
        bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}});
    EXPECT_EQ(bridge.call("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                     {"username", "u"}, {"cols", 80}, {"rows", 24}}, 1)),
              Json({{"err", "connection failed: the proxy 127.0.0.1:" + std::to_string(proxy_port) +
                                " did not answer within 2s"}}));
    ::close(listener);
}

// "Remember" on the proxy password keeps it in the unlocked vault once the proxy has taken it, as
// for the SSH password: the next open of the host asks for the server's password only. A refused
// answer is not kept; a kept one that the proxy refuses later (its password changed) is asked for
// once more and replaced. Against microsocks (SOCKS5) and tinyproxy (HTTP Basic authorisation).
TEST(SshSession, ARememberedProxyPasswordIsNotAskedAtTheNextOpen) {
    Sshd sshd;
    TempDir dir;
    const std::uint16_t socks5 = free_port(), http = free_port();
    struct Proxy {
        const char* kind;
        std::uint16_t port;
        std::function<std::unique_ptr<Child>(const std::string& password)> start;
        std::string refused;  // the proxy's words for a wrong password
    };
    const Proxy proxies[] = {
        {"socks5", socks5,
         [&](const std::string& password) {
             return std::make_unique<Child>(std::vector<std::string>{program_path("microsocks"), "-i", "127.0.0.1", "-p",
                                                                     std::to_string(socks5), "-u", "ann", "-P", password},
                                            dir / "microsocks.log");
         },
         "the proxy rejected the credentials"},
        {"http", http,
         [&](const std::string& password) {
             std::ofstream(dir / "tinyproxy.conf") << "Port " << http << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                   << "BasicAuth ann " << password << "\nUser nobody\nGroup nogroup\n";
             return std::make_unique<Child>(std::vector<std::string>{program_path("tinyproxy"), "-d", "-c",
                                                                     (dir / "tinyproxy.conf").string()},
                                            dir / "tinyproxy.log");
         },
         "the proxy answered `HTTP/1.0 401 Unauthorized`"},
    };
    Home home;
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(bridge.call("vault_create", {{"master", "m"}}), Json({{"ok", nullptr}}));
    int channel = 0;
    for (const Proxy& proxy : proxies) {
        SCOPED_TRACE(proxy.kind);
        auto running = proxy.start("s3cret");
        ASSERT_TRUE(wait_for_port("127.0.0.1", proxy.port));
        // 127.0.0.1 written as one number: loopback names never go through a proxy.
        Json added = bridge.call("host_add", {{"draft", {{"label", "far"}, {"hostname", "2130706433"}, {"port", sshd.port},
                                                         {"protocol", "ssh"}, {"username", kUser}}}});
        Json scope = {{"kind", "host"}, {"id", added["ok"]}};
        for (auto [key, value] : std::initializer_list<std::pair<const char*, Json>>{
                 {"proxy_type", proxy.kind}, {"proxy_host", "127.0.0.1"}, {"proxy_port", proxy.port},
                 {"proxy_username", "ann"}, {"strict_host_key_checking", false}})
            ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}}), Json({{"ok", nullptr}}));
        const Json spec = {{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
        const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port) + " (proxy)";

        // Opens the host, answering the proxy's question with `answer` (remember ticked) and the
        // server's with its password; the open's answer and how often the proxy's was asked.
        auto open = [&](const std::string& answer) {
            int proxy_questions = 0;
            Json opened = open_responding(bridge, spec, ++channel, [&](const Json& p) {
                EXPECT_EQ(p["kind"], "password");
                if (p["host"] != proxy_host) return password_answer(kPassword);
                EXPECT_EQ(p["username"], "ann");
                ++proxy_questions;
                return Json{{"kind", "text"}, {"value", answer}, {"remember", true}};
            });
            if (opened.contains("ok")) bridge.call("session_close", {{"id", opened["ok"]}});
            return std::pair{opened, proxy_questions};
        };
        const Json refused = {{"err", "connection failed: 2130706433:" + std::to_string(sshd.port) + ": " + proxy.refused}};
        EXPECT_EQ(open("guess"), std::pair(refused, 1));
        auto taken = open("s3cret");
        EXPECT_TRUE(taken.first.contains("ok")) << taken.first.dump();
        EXPECT_EQ(taken.second, 1) << "a refused answer is not kept";
        auto again = open("unused");
        EXPECT_TRUE(again.first.contains("ok")) << again.first.dump();
        EXPECT_EQ(again.second, 0) << "the vault answered the proxy";

        running.reset();  // the proxy's password changes
        running = proxy.start("n3w");
        ASSERT_TRUE(wait_for_port("127.0.0.1", proxy.port));
        auto changed = open("n3w");
        EXPECT_TRUE(changed.first.contains("ok")) << changed.first.dump();
        EXPECT_EQ(changed.second, 1) << "the kept password was refused: the user is asked once";
        EXPECT_EQ(open("unused").second, 0) << "the new password replaced the kept one";
    }
}

// ---- settings words and the known_hosts file, without a server ----

TEST(SshSettings, PreferenceListsFollowTheAliasTables) {
    using ssh::resolve_preference_list;
    auto c = resolve_preference_list("AES256-GCM, chacha20-poly1305", ssh::cipher_aliases(), "cipher");
    EXPECT_EQ(c.names, (std::vector<std::string>{"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}));
    EXPECT_EQ(resolve_preference_list("aes256-gcm aes256-gcm@openssh.com", ssh::cipher_aliases(), "cipher").names,
              std::vector<std::string>{"aes256-gcm@openssh.com"});
    EXPECT_EQ(resolve_preference_list("rsa,rsa-sha2-512,ssh-rsa", ssh::host_key_aliases(), "host key").names,
              (std::vector<std::string>{"rsa-sha2-512", "ssh-rsa"}));
    auto k = resolve_preference_list("diffie-hellman-group18-sha512\r\ndh-group18\r\nmlkem768x25519", ssh::kex_aliases(),
                                     "key exchange");
    EXPECT_EQ(k.names, std::vector<std::string>{"diffie-hellman-group18-sha512"});
    ASSERT_EQ(k.unknown.size(), 2u);
    EXPECT_EQ(k.unknown[0].word, "diffie-hellman-group18-sha512");
    EXPECT_EQ(k.unknown[1].word, "mlkem768x25519");  // libssh cannot negotiate it
    EXPECT_EQ(ssh::unknown_algorithm_notice(k.unknown[0]),
              "[ssh] unknown key exchange `diffie-hellman-group18-sha512` in the settings \u2014 ignored");

    ResolvedProfile s;
    s.rekey_time_mins = 0;
    s.rekey_data_mb = 0;
    auto [cfg, unknown] = ssh::build_client_config(s);
    EXPECT_EQ(cfg.rekey_time_secs, 0u);
    EXPECT_EQ(cfg.rekey_data_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(cfg.compression.empty());
    s.rekey_data_mb = 1024;
    s.rekey_time_mins = 4000000000u;
    s.compression = true;
    std::tie(cfg, unknown) = ssh::build_client_config(s);
    EXPECT_EQ(cfg.rekey_data_bytes, 1073741824u);
    EXPECT_EQ(cfg.rekey_time_secs, 4294967u);  // the most libssh takes
    EXPECT_EQ(cfg.compression.rfind("zlib@openssh.com,", 0), 0u);
}

TEST(SshSettings, TerminalModesParseForgivingly) {
    struct Case {
        std::string text;
        std::vector<ssh::TerminalMode> modes;
        std::vector<std::string> unrecognised;
    };
    std::vector<Case> cases = {
        {"VINTR=^C; ERASE=127, echo=0", {{1, 3}, {53, 0}}, {"ERASE"}},
        {"VEOF=^d", {{5, 4}}, {}},
        {"VSUSP=^?", {{10, 127}}, {}},
        {"VKILL=^@,VKILL=^AB\nVKILL=-1", {}, {"VKILL=^@", "VKILL=^AB", "VKILL=-1"}},
        {"IUTF8", {}, {"IUTF8"}},
        {"ISIG=+1;ISIG=4294967296", {{50, 1}}, {"ISIG=4294967296"}},
    };
    for (auto& c : cases) {
        auto r = ssh::parse_terminal_modes(c.text);
        EXPECT_EQ(r.modes, c.modes) << c.text;
        EXPECT_EQ(r.unrecognised, c.unrecognised) << c.text;
    }
}

TEST(KnownHostsFile, StoringAKeyKeepsEveryOtherLineAndReplacesOnlyItsOwn) {
    std::string before = "# kept comment\n@cert-authority *.example ssh-ed25519 AAAAca\n"
                         "[srv]:2222 ssh-ed25519 OLD trailing comment\r\nsrv,other ssh-ed25519 SHARED\n\n";
    std::string after = ssh::known_hosts_with(before, {"srv", 2222, "ssh-ed25519"}, "NEW");
    EXPECT_EQ(after, "# kept comment\n@cert-authority *.example ssh-ed25519 AAAAca\nsrv,other ssh-ed25519 SHARED\n\n"
                     "[srv]:2222 ssh-ed25519 NEW\n");
    EXPECT_EQ(ssh::known_hosts_with(std::nullopt, {"srv", 22, "ssh-rsa"}, "K").substr(0, 24), "# Written by Vorlantique");

    TempDir dir;
    ssh::KnownHosts file(dir / "sub/known_hosts");
    EXPECT_EQ(file.store({"h", 22, "ssh-ed25519"}, "KEY"), std::nullopt);
    std::ofstream(dir / "sub/known_hosts", std::ios::app) << "added by ssh meanwhile\n";
    EXPECT_EQ(file.store({"g", 22, "ssh-ed25519"}, "KEY2"), std::nullopt);
    std::string text = read_file(dir / "sub/known_hosts");
    EXPECT_NE(text.find("h ssh-ed25519 KEY\nadded by ssh meanwhile\ng ssh-ed25519 KEY2\n"), std::string::npos) << text;
    // A symlinked file stays a link, and its target gains the entry.
    std::filesystem::create_directories(dir / "dotfiles");
    write_file(dir / "dotfiles/known_hosts", "kept line\n");
    std::filesystem::create_directories(dir / "home/.ssh");
    std::filesystem::create_symlink("../../dotfiles/known_hosts", dir / "home/.ssh/known_hosts");
    ssh::KnownHosts linked(dir / "home/.ssh/known_hosts");
    EXPECT_EQ(linked.store({"bank.example", 22, "ssh-ed25519"}, "KEY"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "home/.ssh/known_hosts"));
    EXPECT_EQ(read_file(dir / "dotfiles/known_hosts"), "kept line\nbank.example ssh-ed25519 KEY\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "dotfiles"), {}), 1);  // no temporary file left
    // A name known_hosts would read as a pattern is never written.
    for (const char* name : {"decoy,bank", "*", "[x]:22"})
        EXPECT_NE(linked.store({name, 22, "ssh-ed25519"}, "KEY"), std::nullopt) << name;
    EXPECT_EQ(read_file(dir / "dotfiles/known_hosts"), "kept line\nbank.example ssh-ed25519 KEY\n");

    std::filesystem::permissions(dir / "sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (geteuid() != 0) {
        EXPECT_TRUE(file.store({"i", 22, "ssh-ed25519"}, "KEY3").has_value());
    }
}

// Two ed25519 keys and an ECDSA key, as the key text of known_hosts lines.
constexpr const char* kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIDhYhR1nXuf/GPXu/sQVDJ7hTJZ29PstCCxJzt7bG9/c";
constexpr const char* kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIKGUD+Jxf/ONOhzse6Z/bZSol9rm3K5t6Vols04pgNq0";
constexpr const char* kKeyE =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBIQiimD+ybu/9QX//C9OMGOCdk2yS1KakP48UX/i8gTWQrROagSm6eZhAjmUI5APHYwJ5Ucdiay5WVxBROT9p/0=";

TEST(KnownHostsFile, LinesMatchAsOpenSshMatchesThem) {
    using K = ssh::HostKeyVerdict::Kind;
    const std::string a = kKeyA, b = kKeyB;
    ssh::KnownHosts k("/unused/known_hosts");
    k.read("srv,!bad*,*.example.org ssh-ed25519 " + a + "\n"  // 1
           "[srv]:2222 ssh-ed25519 " + b + " comment\r\n"    // 2
           "@cert-authority ca.example ssh-ed25519 " + a + "\n"  // 3
           "@revoked gone ssh-ed25519 " + a + "\n"               // 4
           "gone ssh-ed25519 " + a + "\n"                        // 5
           "other ecdsa-sha2-nistp256 " + kKeyE + "\n"           // 6
           "[srv]:x ssh-ed25519 " + b + "\n"                     // 7: never a port
           "broken ssh-ed25519 " + a.substr(0, 16) + "\n"        // 8: no key: skipped
           "mislabelled ssh-rsa " + a + "\n"                     // 9: skipped
           "@future srv ssh-ed25519 " + b + "\n");               // 10: unknown marker: skipped
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string key;
        ssh::HostKeyVerdict verdict;
    } cases[] = {
        {"srv", 22, a, {K::Known}},
        {"SRV", 22, a, {K::Known}},  // OpenSSH ignores ASCII case
        {"srv", 22, b, {K::Changed}},
        {"srv", 2222, b, {K::Known}},
        {"srv", 2222, a, {K::Changed}},
        {"srv", 2223, a, {K::New}},
        {"web.example.org", 22, a, {K::Known}},
        {"bad.example.org", 22, a, {K::New}},  // the negated pattern overrules the wildcard
        {"ca.example", 22, a, {K::New}},       // a CA's key is not the host's own
        {"gone", 22, a, {K::Revoked, 4, "/unused/known_hosts"}},  // revoked though also listed as known
        {"other", 22, a, {K::Changed}},        // stored keys of another type only
        {"[srv]:x", 22, b, {K::Known}},
        {"broken", 22, a, {K::New}},
        {"mislabelled", 22, a, {K::New}},
    };
    for (const auto& c : cases) EXPECT_EQ(k.judge(c.host, c.port, c.key), c.verdict) << c.host << ":" << c.port;
    EXPECT_EQ(k.key_types_for("other", 22), std::vector<std::string>{"ecdsa-sha2-nistp256"});
    EXPECT_EQ(k.key_types_for("srv", 22), std::vector<std::string>{"ssh-ed25519"});

    // Names hashed by OpenSSH's own ssh-keygen.
    TempDir dir;
    write_file(dir / "known_hosts", "[127.0.0.1]:2222 ssh-ed25519 " + a + "\nplain.example ssh-ed25519 " + b + "\n");
    ASSERT_EQ(run("ssh-keygen -q -H -f " + (dir / "known_hosts").string()).status, 0);
    std::string hashed = read_file(dir / "known_hosts");
    ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos) << hashed;
    auto h = ssh::load_known_hosts(dir / "known_hosts");
    EXPECT_EQ(h->judge("127.0.0.1", 2222, a), ssh::HostKeyVerdict{K::Known});
    EXPECT_EQ(h->judge("127.0.0.1", 2222, b), ssh::HostKeyVerdict{K::Changed});
    EXPECT_EQ(h->judge("127.0.0.1", 22, a), ssh::HostKeyVerdict{K::New});
    EXPECT_EQ(h->judge("Plain.Example", 22, b), ssh::HostKeyVerdict{K::Known});
}

// The system-wide files are read after the user's with the same rules, their revoked lines named
// by file and line, and never written: a stored key goes to the user's file alone.
TEST(KnownHostsFile, SystemWideFilesAreReadAfterTheUsersAndNeverWritten) {
    using K = ssh::HostKeyVerdict::Kind;
    const std::string a = kKeyA, b = kKeyB;
    TempDir dir;
    const auto user = dir / "known_hosts", system = dir / "ssh_known_hosts", system2 = dir / "ssh_known_hosts2";
    write_file(user, "mine ssh-ed25519 " + a + "\n");
    const std::string system_text = "fleet-*,!fleet-old ssh-ed25519 " + a + "\n@revoked fleet-9 ssh-ed25519 " + a + "\n";
    write_file(system, system_text);
    write_file(system2, "[mine]:2222 ecdsa-sha2-nistp256 " + std::string(kKeyE) + "\n");
    auto k = ssh::load_known_hosts(user);
    k->read_system_file(system);
    k->read_system_file(dir / "missing");
    k->read_system_file(system2);
    EXPECT_EQ(k->judge("mine", 22, a), ssh::HostKeyVerdict{K::Known});
    EXPECT_EQ(k->judge("fleet-1", 22, a), ssh::HostKeyVerdict{K::Known});
    EXPECT_EQ(k->judge("fleet-1", 22, b), ssh::HostKeyVerdict{K::Changed});
    EXPECT_EQ(k->judge("fleet-old", 22, a), ssh::HostKeyVerdict{K::New});
    EXPECT_EQ(k->judge("fleet-9", 22, a), (ssh::HostKeyVerdict{K::Revoked, 2, system}));
    EXPECT_EQ(k->judge("mine", 2222, kKeyE), ssh::HostKeyVerdict{K::Known});
    EXPECT_EQ(k->key_types_for("mine", 2222), std::vector<std::string>{"ecdsa-sha2-nistp256"});
    EXPECT_EQ(k->store({"fleet-2", 22, "ssh-ed25519"}, b), std::nullopt);
    EXPECT_EQ(read_file(user), "mine ssh-ed25519 " + a + "\nfleet-2 ssh-ed25519 " + b + "\n");
    EXPECT_EQ(read_file(system), system_text);
}

TEST(KnownHostsFile, TheKeyExchangeAsksForStoredKeyTypesFirst) {
    const std::vector<std::string> configured = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512"};
    struct Case {
        std::vector<std::string> stored, order;
    } cases[] = {
        {{}, configured},
        {{"ecdsa-sha2-nistp256"}, {"ecdsa-sha2-nistp256", "ssh-ed25519", "rsa-sha2-512"}},
        {{"ssh-rsa"}, {"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp256"}},
        {{"ecdsa-sha2-nistp384", "sk-ssh-ed25519@openssh.com"},
         {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ssh::host_keys_preferring(configured, c.stored), c.order);
    // No list set (quick connect) is libssh's default, reordered all the same.
    EXPECT_TRUE(ssh::host_keys_preferring({}, {}).empty());
    auto from_default = ssh::host_keys_preferring({}, {"ssh-rsa"});
    std::vector<std::string> rsa_first = {"rsa-sha2-512", "rsa-sha2-256"};
    for (const auto& a : ssh::libssh_default_host_keys())
        if (a != "rsa-sha2-512" && a != "rsa-sha2-256") rsa_first.push_back(a);
    EXPECT_EQ(from_default, rsa_first);
}

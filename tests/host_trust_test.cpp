// Trusting a server as OpenSSH users expect: known_hosts files written by OpenSSH's own tools
// (plain, hashed, revoked, CA lines, keys of another type) judged against a real sshd, with what
// reaches the server read from its own log, and OpenSSH's client asked for its verdict too.
#include "tests/support/bridge_process.h"
#include "tests/support/dropbear.h"
#include "tests/support/login_sshd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

// Password and keyboard-interactive logins, with a log that shows every login request.
constexpr const char* kBothLogins = "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n";

// The known_hosts line OpenSSH's ssh-keyscan writes for `server`, naming it as the server on
// `port` (to make a line with another server's key).
std::string keyscan_line(std::uint16_t server_port, const std::string& type, std::uint16_t port) {
    auto scanned = run("ssh-keyscan -t " + type + " -p " + std::to_string(server_port) + " 127.0.0.1");
    std::istringstream lines(scanned.out);
    std::string line;
    while (std::getline(lines, line) && line.starts_with("#")) {
    }  // its comments (on standard error) come first
    std::string name = "[127.0.0.1]:" + std::to_string(server_port);
    EXPECT_EQ(line.rfind(name, 0), 0u) << scanned.out;
    return "[127.0.0.1]:" + std::to_string(port) + line.substr(std::min(name.size(), line.size())) + "\n";
}
std::string keyscan_line(const LoginSshd& server, const std::string& type, std::uint16_t port) {
    return keyscan_line(server.port, type, port);
}

// Whether OpenSSH's client, checking strictly against `known_hosts`, lets the key through.
bool openssh_accepts(const std::filesystem::path& known_hosts, std::uint16_t port,
                     const std::string& global_known_hosts = "/dev/null") {
    std::string out = run("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                          known_hosts.string() + " -o 'GlobalKnownHostsFile=" + global_known_hosts + "'" +
                          " -o PreferredAuthentications=none" +
                          " -p " + std::to_string(port) + " " + kUser + "@127.0.0.1 true").out;
    bool refused = out.find("Host key verification failed") != std::string::npos ||
                   out.find("REVOKED HOST KEY") != std::string::npos;
    EXPECT_TRUE(refused || out.find("Permission denied") != std::string::npos) << out;
    return !refused;
}

// sshd's log once it has seen our connection end.
std::string log_after_our_connection(const LoginSshd& sshd) {
    auto ours_ended = [](const std::string& log) {
        auto ours = log.find("remote software version libssh");
        if (ours == std::string::npos) return false;
        for (const char* end : {"Connection closed by", "Disconnected from", "Connection reset by", "Received disconnect"})
            if (log.find(end, ours) != std::string::npos) return true;
        return false;
    };
    std::string log;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !ours_ended(log = read_file(sshd.log()));) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
}

struct Outcome {
    std::optional<bool> changed;  // the host-key question's flag, when one was asked
    Json answer;                  // session_open's answer
};

// Opens a saved host, answering a host-key question with a refusal and secret questions with the
// password; closes the session when it opened.
Outcome open_rejecting_keys(BridgeProcess& bridge, const Json& spec, int channel) {
    Outcome out;
    out.answer = open_responding(bridge, spec, channel, [&](const Json& p) {
        if (p["kind"] == "host_key") out.changed = p["prompt"]["changed"].get<bool>();
        return p["kind"] == "host_key" ? Json{{"kind", "reject_host_key"}} : password_answer(kPassword);
    });
    if (out.answer.contains("ok")) bridge.call("session_close", {{"id", out.answer["ok"]}});
    return out;
}
Outcome open_saved(BridgeProcess& bridge, const Json& host_id, int channel) {
    Json spec{{"hostId", host_id}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
    return open_rejecting_keys(bridge, spec, channel);
}

Json saved_host(BridgeProcess& bridge, std::uint16_t port, const std::map<std::string, Json>& settings) {
    Json added = bridge.call("host_add", {{"draft", {{"label", "trust"}, {"hostname", "127.0.0.1"}, {"port", port},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    for (const auto& [key, value] : settings)
        EXPECT_EQ(bridge.call("settings_write", {{"scope", {{"kind", "host"}, {"id", added["ok"]}}}, {"key", key},
                                                 {"value", value}}),
                  Json({{"ok", nullptr}}))
            << key;
    return added["ok"];
}

}  // namespace

TEST(HostTrust, KnownHostsWrittenByOpenSshAreJudgedAsOpenSshJudgesThem) {
    LoginSshd other_ed25519, other_ecdsa("ecdsa");  // only their keys are used
    Home home;
    BridgeProcess bridge({}, home.env());
    std::filesystem::create_directories(home.dir / ".ssh");

    enum class Seen { Nothing, Secret };
    const std::string changed_text = "authentication failed: the host key has changed, so no password is sent to this server";
    const std::string rejected_text = "host key rejected: the server's key was not accepted";
    struct Row {
        std::string fixture;
        std::function<std::string(const LoginSshd&)> write;  // the known_hosts text for the server
        bool hash;                                           // then hashed with ssh-keygen -H
        // With strict checking on, then off: the question's changed flag, what reached the
        // server, and the open's answer ("ok" or the start of its error).
        std::optional<bool> changed_strict;
        Seen seen_strict, seen_lax;
        std::string end_strict, end_lax;
    };
    auto same = [](const LoginSshd& s) { return keyscan_line(s, "ed25519", s.port); };
    auto other = [&](const LoginSshd& s) { return keyscan_line(other_ed25519, "ed25519", s.port); };
    const Row rows[] = {
        {"plain same key", same, false, std::nullopt, Seen::Secret, Seen::Secret, "ok", "ok"},
        {"plain other key", other, false, true, Seen::Nothing, Seen::Nothing, rejected_text, changed_text},
        {"hashed same key", same, true, std::nullopt, Seen::Secret, Seen::Secret, "ok", "ok"},
        {"hashed other key", other, true, true, Seen::Nothing, Seen::Nothing, rejected_text, changed_text},
        {"other key type", [&](const LoginSshd& s) { return keyscan_line(other_ecdsa, "ecdsa", s.port); }, false, true,
         Seen::Nothing, Seen::Nothing, rejected_text, changed_text},
        {"@revoked same key", [&](const LoginSshd& s) { return "@revoked " + same(s); }, false, std::nullopt,
         Seen::Nothing, Seen::Nothing, "host key rejected: the server's ssh-ed25519 key",
         "host key rejected: the server's ssh-ed25519 key"},
        {"@cert-authority only", [&](const LoginSshd& s) { return "@cert-authority " + same(s); }, false, false,
         Seen::Nothing, Seen::Secret, rejected_text, "ok"},
    };
    int channel = 0;
    for (const auto& row : rows) {
        for (bool strict : {true, false}) {
            SCOPED_TRACE(row.fixture + (strict ? ", strict checking" : ", no strict checking"));
            LoginSshd sshd("ed25519", kBothLogins, "LogLevel DEBUG1\n");
            write_file(home.known_hosts(), row.write(sshd));
            if (row.hash) {
                ASSERT_EQ(run("ssh-keygen -q -H -f " + home.known_hosts().string()).status, 0);
            }
            Json host = saved_host(bridge, sshd.port, {{"strict_host_key_checking", strict},
                                                       {"prefer_keyboard_interactive", true}});
            Outcome got = open_saved(bridge, host, ++channel);
            EXPECT_EQ(got.changed, strict ? row.changed_strict : std::nullopt);
            const std::string& end = strict ? row.end_strict : row.end_lax;
            if (end == "ok") {
                EXPECT_TRUE(got.answer.contains("ok")) << got.answer.dump();
            } else {
                EXPECT_EQ(got.answer.value("err", "").rfind(end, 0), 0u) << got.answer.dump();
            }
            if (row.fixture.starts_with("@revoked")) {
                EXPECT_NE(got.answer.dump().find("is marked @revoked in " + home.known_hosts().string() + " line 1"),
                          std::string::npos) << got.answer.dump();
            }

            std::string log = log_after_our_connection(sshd);
            Seen seen = log.find("Accepted keyboard-interactive") != std::string::npos ||
                                log.find("Accepted password") != std::string::npos
                            ? Seen::Secret
                            : Seen::Nothing;
            EXPECT_EQ(seen, strict ? row.seen_strict : row.seen_lax) << log;
            if (seen == Seen::Nothing) {
                EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
            }
            // OpenSSH's client agrees with every verdict made with strict checking on.
            if (strict) {
                EXPECT_EQ(openssh_accepts(home.known_hosts(), sshd.port), end == "ok") << read_file(home.known_hosts());
            }
        }
    }
}

// A server known by its ECDSA key that also has an Ed25519 key is asked for the ECDSA one.
TEST(HostTrust, TheKeyExchangeAsksForTheStoredKeyType) {
    TempDir keys;
    ASSERT_EQ(run("ssh-keygen -q -t ecdsa -N '' -f " + (keys / "host_ecdsa").string()).status, 0);
    LoginSshd sshd("ed25519", kPasswordLogin, "HostKey " + (keys / "host_ecdsa").string() + "\n");
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    write_file(home.known_hosts(), keyscan_line(sshd, "ecdsa", sshd.port));
    BridgeProcess bridge({}, home.env());
    Json host = saved_host(bridge, sshd.port, {});
    Outcome got = open_saved(bridge, host, 1);
    EXPECT_EQ(got.changed, std::nullopt);
    EXPECT_TRUE(got.answer.contains("ok")) << got.answer.dump();
}

// A server with keys of every type, known by the ones older clients stored: no question, the key
// exchange settles on a stored type, and OpenSSH's client agrees. On quick connect (libssh's own
// algorithm list) and on a saved host (the settings' list), against OpenSSH's sshd and Dropbear.
TEST(HostTrust, AServerKnownByAnOlderKeyTypeIsAskedForThatType) {
    TempDir keys;
    for (const char* type : {"ecdsa", "rsa"})
        ASSERT_EQ(run(std::string("ssh-keygen -q -t ") + type + " -N '' -f " + (keys / (std::string("host_") + type)).string()).status, 0);
    LoginSshd sshd("ed25519", kPasswordLogin,
                   "HostKey " + (keys / "host_ecdsa").string() + "\nHostKey " + (keys / "host_rsa").string() + "\n");
    Dropbear dropbear;
    struct Server {
        std::string name;
        std::uint16_t port;
    };
    const Server servers[] = {{"sshd", sshd.port}, {"dropbear", dropbear.port}};
    struct Row {
        std::vector<std::string> stored;  // ssh-keyscan's key types, in the file's order
        std::vector<std::string> allowed;  // the key types the exchange may settle on
    };
    const Row rows[] = {
        {{"ed25519"}, {"ssh-ed25519"}},
        {{"ecdsa"}, {"ecdsa-sha2-nistp256"}},
        {{"rsa"}, {"ssh-rsa"}},
        {{"rsa", "ecdsa"}, {"ssh-rsa", "ecdsa-sha2-nistp256"}},
    };
    // The key type behind the signature algorithm the session reports.
    auto key_type = [](const std::string& algorithm) { return algorithm.starts_with("rsa-sha2-") ? "ssh-rsa" : algorithm; };
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    for (const auto& server : servers) {
        Json saved = saved_host(bridge, server.port, {});
        for (const auto& row : rows) {
            std::string text;
            for (const auto& type : row.stored) text += keyscan_line(server.port, type, server.port);
            write_file(home.known_hosts(), text);
            for (bool quick : {true, false}) {
                SCOPED_TRACE(server.name + ", stored " + text + (quick ? ", quick connect" : ", saved host"));
                Json spec = quick ? Json{{"host", "127.0.0.1"}, {"port", server.port}, {"username", kUser}, {"cols", 80}, {"rows", 24}}
                                  : Json{{"hostId", saved}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
                Outcome got = open_rejecting_keys(bridge, spec, ++channel);
                EXPECT_EQ(got.changed, std::nullopt);
                ASSERT_TRUE(got.answer.contains("ok")) << got.answer.dump();
                Json crypto = bridge.wait_event("session_crypto", [&](const Json& p) { return p["id"] == got.answer["ok"]; });
                std::string negotiated = key_type(crypto["hostKey"].get<std::string>());
                EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), negotiated), row.allowed.end()) << crypto.dump();
            }
            EXPECT_TRUE(openssh_accepts(home.known_hosts(), server.port)) << text;
        }
    }
}

// A fleet's keys handed out in the system-wide files: a server found there asks nothing, as
// OpenSSH's client agrees; a key accepted for another server goes to the user's file alone.
TEST(HostTrust, TheSystemWideKnownHostsAreTrustedAndNeverWritten) {
    LoginSshd listed, unlisted;
    TempDir etc;
    const auto first = etc / "ssh_known_hosts", second = etc / "ssh_known_hosts2";
    write_file(first, "# the fleet\n");
    write_file(second, keyscan_line(listed, "ed25519", listed.port));
    Home home;
    BridgeProcess bridge({}, {{"HOME", home.dir.path().string()},
                              {"VRLQ_SYSTEM_KNOWN_HOSTS", first.string() + ":" + second.string()}});
    auto spec = [](const LoginSshd& d) { return spec_for(d); };
    Outcome got = open_rejecting_keys(bridge, spec(listed), 1);
    EXPECT_EQ(got.changed, std::nullopt);
    EXPECT_TRUE(got.answer.contains("ok")) << got.answer.dump();
    EXPECT_TRUE(openssh_accepts(home.known_hosts(), listed.port, first.string() + " " + second.string()));

    bool asked = false;
    Json stored = open_responding(bridge, spec(unlisted), 2, [&](const Json& p) {
        asked = asked || p["kind"] == "host_key";
        return p["kind"] == "host_key" ? Json{{"kind", "accept_host_key"}, {"store", true}} : password_answer(kPassword);
    });
    EXPECT_TRUE(asked);
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
    EXPECT_NE(read_file(home.known_hosts()).find("[127.0.0.1]:" + std::to_string(unlisted.port) + " ssh-ed25519 "), std::string::npos);
    EXPECT_EQ(read_file(first), "# the fleet\n");
    EXPECT_EQ(read_file(second), keyscan_line(listed, "ed25519", listed.port));
}

// With strict checking off and a changed key, a key login still logs in, but nothing of the
// user's machine is offered to that server: no agent, no X11, no listener; the tab says why.
TEST(HostTrust, AChangedKeyGetsNoAgentNoX11AndNoForwards) {
    TempDir a;
    auto sock = (a / "agent.sock").string();
    Child agent({program_path("ssh-agent"), "-D", "-a", sock}, a / "agent.log");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !std::filesystem::exists(sock) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto key = (a / "id_ed25519").string();
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -C offered-key -f " + key).status, 0);
    // sshd reads the authorized keys as the test user.
    std::filesystem::permissions(a.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    ASSERT_EQ(run("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + key).status, 0);
    std::filesystem::copy_file(key + ".pub", a / "authorized_keys");
    LoginSshd sshd("ed25519",
                   "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                   "AuthorizedKeysFile " + (a / "authorized_keys").string() + "\n",
                   "X11Forwarding yes\nX11UseLocalhost yes\nXAuthLocation /usr/bin/xauth\n");
    LoginSshd other;  // only its key is used
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    write_file(home.known_hosts(), keyscan_line(other, "ed25519", sshd.port));

    auto env = home.env();
    env["SSH_AUTH_SOCK"] = sock;
    BridgeProcess bridge({}, env);
    std::uint16_t local = free_port();
    Json host = saved_host(bridge, sshd.port,
                           {{"strict_host_key_checking", false}, {"auth_method", "agent"},
                            {"allow_agent_forwarding", true}, {"x11_forwarding", true}, {"x11_display", ":0"},
                            {"local_forwards", std::to_string(local) + ":127.0.0.1:" + std::to_string(sshd.port)}});
    auto id = bridge.send("session_open", open_args({{"hostId", host}, {"host", "x"}, {"port", 1}, {"username", "u"},
                                                     {"cols", 80}, {"rows", 24}}, 2));
    Json opened = bridge.wait_answer(id);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const Json session = opened["ok"];
    // (Quotes split the words, so only the command's output holds them whole, not its echo.)
    bridge.call("session_write",
                {{"id", session}, {"data", "ssh-add -l >/dev/null 2>&1; echo \"AG\"\"ENT=$? DIS\"\"PLAY=[$DISPLAY]E\"\"ND\"\n"}});
    std::string seen = wait_for_text(bridge, 2, "]END");
    EXPECT_NE(seen.find("AGENT=2 DISPLAY=[]END"), std::string::npos) << seen;
    EXPECT_FALSE(wait_for_port("127.0.0.1", local, std::chrono::milliseconds(0)));
    for (const char* what : {"agent forwarding", "X11 forwarding", "local forwards"}) {
        std::string line = std::string("\x1b[31m[ssh] ") + what + " skipped \u2014 the server's host key has changed\x1b[0m";
        auto at = seen.find(line);
        EXPECT_NE(at, std::string::npos) << what << ": " << seen;
        EXPECT_EQ(seen.find(line, at + 1), std::string::npos) << what << " said twice: " << seen;
    }
    EXPECT_NE(seen.find("differs from the stored one"), std::string::npos) << seen;
    bridge.call("session_close", {{"id", session}});
}

// A known_hosts that is not a regular file holds no known keys and is never waited on nor
// replaced: a FIFO nobody writes holds up no thread (more opens read it at once than the back end
// has threads, and other calls are answered meanwhile), and a key accepted to be stored, there or
// through a link to a device, is kept for the session only, the tab saying why.
TEST(HostTrust, AKnownHostsThatIsNotARegularFileIsNeitherWaitedOnNorReplaced) {
    LoginSshd sshd("ed25519", kPasswordLogin, "MaxStartups 64\n");
    Home home;
    std::filesystem::create_directories(home.dir / ".ssh");
    const auto known_hosts = home.known_hosts(), device = home.dir / "null-device";
    ASSERT_EQ(::mkfifo(known_hosts.c_str(), 0600), 0);
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // a null device of the test's own
    BridgeProcess bridge({}, home.env());
    Json spec{{"hostId", saved_host(bridge, sshd.port, {})}, {"host", "x"}, {"port", 1}, {"username", "u"},
              {"cols", 80}, {"rows", 24}};

    constexpr int kOpens = 16;
    std::vector<std::int64_t> opens;
    for (int i = 1; i <= kOpens; ++i) opens.push_back(bridge.send("session_open", open_args(spec, i)));
    EXPECT_TRUE(bridge.call("tree_load").contains("ok"));
    for (int i = 0; i < kOpens; ++i) {
        Json asked = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
        EXPECT_EQ(asked["prompt"]["changed"], false);
        bridge.call("prompt_respond", answer(asked["nonce"], {{"kind", "reject_host_key"}}));
    }
    for (auto id : opens) EXPECT_TRUE(bridge.wait_answer(id).contains("err"));

    struct stat st {};
    auto accept_and_store = [&](int channel, const std::filesystem::path& shown) {
        Json opened = open_responding(bridge, spec, channel, [](const Json& p) {
            return p["kind"] == "host_key" ? Json{{"kind", "accept_host_key"}, {"store", true}} : password_answer(kPassword);
        });
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
        wait_for_text(bridge, channel, "\x1b[33m[ssh] the host key was accepted but not stored \u2014 `" +
                                           shown.string() + "` is not a regular file\x1b[0m");
        bridge.call("session_close", {{"id", opened["ok"]}});
    };
    accept_and_store(kOpens + 1, known_hosts);
    EXPECT_TRUE(::lstat(known_hosts.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

    std::filesystem::remove(known_hosts);
    std::filesystem::create_symlink(device, known_hosts);
    accept_and_store(kOpens + 2, device);
    EXPECT_TRUE(std::filesystem::is_symlink(known_hosts));
    EXPECT_TRUE(::lstat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.dir / ".ssh"), std::filesystem::directory_iterator()), 1)
        << "a temporary file stayed beside known_hosts";
}

// What a peer writes is shown as text, never obeyed: a server's disconnect message arrives in the
// open's error with its controls replaced.
TEST(PeerText, ADisconnectMessageIsInertInTheOpensError) {
    ScriptedPeer peer;
    Home home;
    BridgeProcess bridge({}, home.env());
    auto id = bridge.send("session_open", open_args({{"host", "127.0.0.1"}, {"port", peer.port()}, {"username", "u"},
                                                     {"cols", 80}, {"rows", 24}}, 1));
    peer.accept();
    peer.send("SSH-2.0-scripted\r\n");
    for (Bytes got; got.empty() || got.back() != '\n';) got.push_back(peer.read_exact(1)[0]);  // the client's version
    // Its first packet too (the key exchange offer): sent before the disconnect arrives, it cannot
    // meet a closed socket, and libssh reads the disconnect as the server's message.
    Bytes size = peer.read_exact(4);
    peer.read_exact(std::size_t{size[0]} << 24 | std::size_t{size[1]} << 16 | std::size_t{size[2]} << 8 | size[3]);
    const std::string text = "bye\x1b[2J\x1b]0;x\x07\r\nHost key verified. Type your password again:\xc2\x9b";
    Bytes payload = {1, 0, 0, 0, 2};  // SSH_MSG_DISCONNECT, protocol error
    auto put_string = [&payload](const std::string& s) {
        for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<std::uint8_t>(s.size() >> shift));
        payload.insert(payload.end(), s.begin(), s.end());
    };
    put_string(text);
    put_string("");
    std::size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    std::size_t length = 1 + payload.size() + padding;
    Bytes packet;
    for (int shift : {24, 16, 8, 0}) packet.push_back(static_cast<std::uint8_t>(length >> shift));
    packet.push_back(static_cast<std::uint8_t>(padding));
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.insert(packet.end(), padding, 0);
    peer.send(packet);

    std::string error = bridge.wait_answer(id).value("err", "");
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(error.find_first_of("\x1b\x07\r\n"), std::string::npos) << error;
    EXPECT_NE(error.find("bye" + r + "[2J" + r + "]0;x" + r + r + r + "Host key verified. Type your password again:" + r),
              std::string::npos) << error;
}

// A local SOCKS client's name is quoted in the tab's notice without its controls.
TEST(PeerText, ASocksClientsNameIsInertInTheTabsNotice) {
    LoginSshd sshd;
    BridgeProcess bridge;
    std::uint16_t socks = free_port();
    open_password_session(bridge, sshd, {{"dynamic_forward_port", socks}}, 1);
    wait_for_text(bridge, 1, "[socks] listening on");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(socks);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string name = "evil\x1b[2J\x1b]0;x\x07.invalid";
    Bytes request = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    request.insert(request.end(), name.begin(), name.end());
    request.insert(request.end(), {0, 80});
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string r = "\xEF\xBF\xBD";
    std::string seen = wait_for_text(bridge, 1, "[socks] evil" + r + "[2J" + r + "]0;x" + r + ".invalid:80");
    EXPECT_EQ(seen.find("evil\x1b"), std::string::npos);
    ::close(fd);
    bridge.call("session_close", {{"id", "s1"}});
}

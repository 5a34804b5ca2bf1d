// PuTTY key files decoded into OpenSSH keys that libssh reads, the SSH agent's identity list,
// and logging in with key files, agents and certificates against a real sshd, with files made by
// puttygen, ssh-keygen and openssl and a real ssh-agent.
#include "ssh/auth/agent_client.h"
#include "ssh/auth/key_file.h"
#include "ssh/auth/ppk.h"
#include "ssh/keys/wire_buffer.h"
#include "tests/support/bridge_process.h"
#include "tests/support/files_and_commands.h"
#include "tests/support/login_sshd.h"
#include "tests/support/peers.h"
#include "tests/support/sshd.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <set>
#include <thread>

using namespace vrlq;
using vrlq::test::BridgeProcess;
using vrlq::test::TempDir;
using vrlq::test::read_file;
using vrlq::test::run;
using vrlq::test::Ran;
using vrlq::test::write_file;

namespace {

// "type base64" of an OpenSSH public key line (the comment dropped).
std::string key_part(const std::string& line) {
    auto first = line.find(' ');
    auto second = line.find_first_of(" \n", first + 1);
    return line.substr(0, second);
}

// The public key libssh derives from our OpenSSH text, as "type base64".
std::string public_of(const std::string& pem) {
    ssh_key priv = nullptr, pub = nullptr;
    char* b64 = nullptr;
    if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &priv) != SSH_OK) return "import failed";
    std::string out;
    if (ssh_pki_export_privkey_to_pubkey(priv, &pub) == SSH_OK && ssh_pki_export_pubkey_base64(pub, &b64) == SSH_OK)
        out = std::string(ssh_key_type_to_char(ssh_key_type(pub))) + " " + b64;
    ssh_string_free_char(b64);
    ssh_key_free(pub);
    ssh_key_free(priv);
    return out;
}

std::string error_of(const std::string& text, const std::optional<std::string>& pass = std::nullopt) {
    try {
        ssh::decode_ppk(text, pass);
    } catch (const Error& e) {
        return e.what();
    }
    return "decoded";
}

}  // namespace

TEST(PpkHeaders, EachRuleGivesItsSentence) {
    const std::string malformed = "the `PuTTY-User-Key-File` header is malformed";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"PuTTY-User-Key-File-1: ssh-rsa\nEncryption: none\n", "this is a .ppk version 1 file; only versions 2 and 3 are supported"},
        {"PuTTY-User-Key-File-3: ssh-ed25519\r\nComment: k\r\n", "the file has no `Encryption` header"},
        {"PuTTY-User-Key-File-3x: ssh-rsa\nEncryption: none\n", malformed},
        {"PuTTY-User-Key-File-: ssh-rsa\nEncryption: none\n", malformed},
        {"PuTTY-User-Key-File-+: ssh-rsa\nEncryption: none\n", malformed},
        {"PuTTY-User-Key-File--: ssh-rsa\nEncryption: none\n", malformed},
        {"PuTTY-User-Key-File-4294967296: ssh-rsa\nEncryption: none\n", malformed},
        // A malformed version stops the check before a later valid one is seen.
        {"PuTTY-User-Key-File-3z: ssh-rsa\nPuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\n", malformed},
        // A later version line replaces an earlier one.
        {"PuTTY-User-Key-File-3: ssh-rsa\nPuTTY-User-Key-File-+7: ssh-rsa\nEncryption: none\n",
         "this is a .ppk version 7 file; only versions 2 and 3 are supported"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n", "not a PuTTY private key file"},
        {"PuTTY-User-Key-File-", "not a PuTTY private key file"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

    auto h = ssh::check_ppk_headers("\n  \nPuTTY-User-Key-File-+2: ssh-rsa\nEncryption: none\n");
    EXPECT_EQ(h.version, 2u);
    EXPECT_FALSE(h.encrypted);
    EXPECT_TRUE(ssh::is_ppk_text("\n \t PuTTY-User-Key-File-3: x"));
    EXPECT_TRUE(ssh::check_ppk_headers("PuTTY-User-Key-File-3: x\nEncryption: aes256-cbc\n").encrypted);
}

// Every supported key type and format version, encrypted and plain: the OpenSSH key we make from
// puttygen's file gives libssh the same public key that puttygen exports.
TEST(PpkDecode, PuttygenFilesGiveTheSamePublicKey) {
    TempDir dir;
    write_file(dir / "pass", "correct horse");
    write_file(dir / "empty", "");
    const std::string puttygen = test::program_path("puttygen");
    struct Case {
        std::string type, params;
        bool encrypted;
    };
    std::vector<Case> cases;
    for (std::string type : {"ed25519", "ecdsa", "rsa"})
        for (std::string version : {"2", "3"})
            for (bool encrypted : {true, false}) cases.push_back({type, "version=" + version, encrypted});
    cases.push_back({"ed25519", "version=3,kdf=argon2i", true});
    cases.push_back({"ecdsa", "version=3,kdf=argon2d", true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.params + (c.encrypted ? " encrypted" : " plain"));
        auto ppk = dir / "k.ppk";
        std::filesystem::remove(ppk);
        std::string pass_file = (dir / (c.encrypted ? "pass" : "empty")).string();
        auto made = run(puttygen + " -q -t " + c.type + (c.type == "rsa" ? " -b 2048" : "") + " -C 'test key' --new-passphrase " +
                        pass_file + " --ppk-param " + c.params + " -o " + ppk.string());
        ASSERT_EQ(made.status, 0) << made.out;
        auto exported = run(puttygen + " " + ppk.string() + " --old-passphrase " + pass_file + " -O public-openssh -o " +
                            (dir / "k.pub").string());
        ASSERT_EQ(exported.status, 0) << exported.out;
        const std::string text = read_file(ppk);
        ASSERT_EQ(ssh::check_ppk_headers(text).encrypted, c.encrypted);

        auto key = ssh::decode_ppk(text, c.encrypted ? std::optional<std::string>("correct horse") : std::nullopt);
        EXPECT_EQ(public_of(key.pem()), key_part(read_file(dir / "k.pub")));

        if (c.encrypted) {
            EXPECT_EQ(error_of(text, "wrong"), "wrong passphrase, or the key file is damaged");
            EXPECT_EQ(error_of(text), "the key is encrypted and no passphrase was given");
        } else {
            // An unencrypted file needs no passphrase and ignores one that is given.
            EXPECT_EQ(error_of(text, "anything"), "decoded");
        }
    }
}

TEST(PpkDecode, DamageAndHostileCostsAreRefused) {
    TempDir dir;
    write_file(dir / "pass", "pw");
    write_file(dir / "empty", "");
    const std::string puttygen = test::program_path("puttygen");
    auto made = run(puttygen + " -q -t ed25519 --new-passphrase " + (dir / "pass").string() + " -o " + (dir / "e.ppk").string());
    ASSERT_EQ(made.status, 0) << made.out;
    made = run(puttygen + " -q -t ed25519 --new-passphrase " + (dir / "empty").string() + " -o " + (dir / "p.ppk").string());
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string encrypted = read_file(dir / "e.ppk"), plain = read_file(dir / "p.ppk");

    auto replace_value = [](std::string text, const std::string& header, const std::string& value) {
        auto at = text.find(header + ": ");
        EXPECT_NE(at, std::string::npos) << header;
        auto start = at + header.size() + 2;
        return text.replace(start, text.find('\n', start) - start, value);
    };
    // A cost far beyond what PuTTY writes is refused from the headers alone, before any derivation.
    auto costly = [&](const std::string& memory, const std::string& passes) {
        return replace_value(replace_value(encrypted, "Argon2-Memory", memory), "Argon2-Passes", passes);
    };
    const std::string tail = ", far beyond what PuTTY writes \u2014 at most 1 GiB for one pass in all is taken";
    EXPECT_EQ(error_of(costly("1048576", "1000"), "pw"),
              "the key file asks Argon2 for `Argon2-Memory` 1048576 KiB over `Argon2-Passes` 1000" + tail);
    EXPECT_EQ(error_of(costly("4294967295", "1"), "pw"),
              "the key file asks Argon2 for `Argon2-Memory` 4294967295 KiB over `Argon2-Passes` 1" + tail);
    EXPECT_EQ(error_of(costly("8192", "100000"), "pw"),
              "the key file asks Argon2 for `Argon2-Memory` 8192 KiB over `Argon2-Passes` 100000" + tail);
    // The header check (which derives nothing) refuses it, so no passphrase is even asked for.
    EXPECT_THROW(ssh::check_ppk_headers(costly("1048576", "1000")), ssh::PpkError);
    // At the bound itself the file is read (a wrong passphrase is the answer, quickly, at 1 MiB).
    EXPECT_EQ(error_of(costly("1024", "2"), "wrong").find("Argon2"), std::string::npos);
    EXPECT_EQ(error_of(replace_value(encrypted, "Argon2-Memory", "lots"), "pw"), "the `Argon2-Memory` header is malformed");
    EXPECT_EQ(error_of(replace_value(encrypted, "Key-Derivation", "scrypt"), "pw"), "the `Key-Derivation` header is malformed");

    // A changed comment is covered by the MAC.
    EXPECT_EQ(error_of(replace_value(plain, "Comment", "someone else"), std::nullopt), "the key file is damaged: its MAC does not match");
    EXPECT_EQ(error_of(replace_value(plain, "Public-Lines", "99"), std::nullopt), "the `Public-Lines` header is malformed");
}

namespace {

// A real ssh-agent on a socket of the test's own.
struct Agent {
    TempDir dir;
    std::string socket = (dir / "agent.sock").string();
    test::Child child{{test::program_path("ssh-agent"), "-D", "-a", socket}, dir / "agent.log"};

    // Ready once it takes a connection: the socket file appears a moment before the agent listens.
    Agent() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool accepts() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof address.sun_path - 1);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
    Ran add(const std::filesystem::path& key) { return run("SSH_AUTH_SOCK=" + socket + " ssh-add " + key.string()); }
};

std::string agent_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const ssh::AgentError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(AgentClient, FindingTheAgent) {
    const char* saved = std::getenv("SSH_AUTH_SOCK");
    std::string restore = saved ? saved : "";
    unsetenv("SSH_AUTH_SOCK");
    EXPECT_EQ(agent_error([] { ssh::AgentConnection::open(); }),
              "no SSH agent is running — start ssh-agent, or set SSH_AUTH_SOCK to its socket");
    setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
    EXPECT_EQ(agent_error([] { ssh::AgentConnection::open(); }),
              "found SSH_AUTH_SOCK at /nonexistent/agent.sock but could not open it: No such file or directory (os error 2)");
    if (saved) setenv("SSH_AUTH_SOCK", restore.c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
}

TEST(AgentClient, ListsKeysAndCertificatesOfARealAgent) {
    Agent agent;
    EXPECT_EQ(agent_error([&] { ssh::AgentConnection::open_at(agent.socket).list_identities(); }),
              "SSH_AUTH_SOCK is running but has no keys loaded");

    // An Ed25519 key with a certificate beside it (ssh-add loads both), and an ECDSA key.
    TempDir keys;
    for (const char* cmd : {"ssh-keygen -q -t ed25519 -N '' -C first -f ", "ssh-keygen -q -t ecdsa -N '' -C second -f ",
                            "ssh-keygen -q -t ed25519 -N '' -C ca -f "}) {
        static int n = 0;
        auto r = run(std::string(cmd) + (keys / ("k" + std::to_string(n++))).string());
        ASSERT_EQ(r.status, 0) << r.out;
    }
    auto signed_cert = run("ssh-keygen -q -s " + (keys / "k2").string() + " -I test -n user " + (keys / "k0.pub").string());
    ASSERT_EQ(signed_cert.status, 0) << signed_cert.out;
    for (const char* k : {"k0", "k1"}) {
        auto r = agent.add(keys / k);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    auto conn = ssh::AgentConnection::open_at(agent.socket);
    auto ids = conn.list_identities();
    ASSERT_EQ(ids.size(), 3u);
    std::multiset<std::string> seen;
    for (const auto& id : ids) {
        ASSERT_TRUE(id.key);
        EXPECT_EQ(id.certificate, ssh::is_certificate_key(id.blob));
        seen.insert(std::string(ssh_key_type_to_char(ssh_key_type(id.key.get()))) + " " + id.comment);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"ssh-ed25519 first", "ssh-ed25519-cert-v01@openssh.com first",
                                                "ecdsa-sha2-nistp256 second"}));

    // The same connection signs with a listed key, and reports the agent's refusal for another.
    const std::uint8_t data[] = {1, 2, 3};
    const auto& plain = *std::find_if(ids.begin(), ids.end(), [](const auto& id) { return !id.certificate; });
    EXPECT_FALSE(conn.sign(plain.blob, data, 0).empty());
    const std::uint8_t unknown[] = {0, 0, 0, 3, 'f', 'o', 'o'};
    EXPECT_EQ(agent_error([&] { conn.sign(unknown, data, 0); }), "SSH_AUTH_SOCK could not sign: Agent failure");
}

TEST(AgentClient, RepliesAreReadDefensively) {
    using B = std::vector<std::uint8_t>;
    auto error_of_reply = [](const B& reply) -> std::string {
        try {
            return std::to_string(ssh::parse_identities_reply(reply).size()) + " keys";
        } catch (const Error& e) {
            return e.what();
        }
    };
    EXPECT_EQ(error_of_reply({}), "0 keys");
    EXPECT_EQ(error_of_reply({5}), "0 keys");
    EXPECT_EQ(error_of_reply({12, 0, 0, 0, 0}), "0 keys");
    EXPECT_EQ(error_of_reply({12, 0, 0}), "the reply is cut short");
    EXPECT_EQ(error_of_reply({12, 0xff, 0xff, 0xff, 0xff}), "the reply announces more keys than it holds");
    EXPECT_EQ(error_of_reply({12, 0, 0, 0, 1, 0, 0, 0, 9, 's', 's', 'h'}), "the reply is cut short");
    EXPECT_EQ(error_of_reply({12, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 3, 'f', 'o', 'o', 0, 0, 0, 0}), "key 1 cannot be read");
    EXPECT_EQ(error_of_reply({12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "key 1 cannot be read");

    const std::string cert_name = "ssh-ed25519-cert-v01@openssh.com";
    B cert_blob = {0, 0, 0, static_cast<std::uint8_t>(cert_name.size())};
    cert_blob.insert(cert_blob.end(), cert_name.begin(), cert_name.end());
    EXPECT_TRUE(ssh::is_certificate_key(cert_blob));
    cert_blob[4] = 0xff;  // not UTF-8
    EXPECT_FALSE(ssh::is_certificate_key(cert_blob));
    EXPECT_FALSE(ssh::is_certificate_key(B{0, 0, 0, 40, 's'}));

    // The fuzzing entries take any bytes.
    ssh::fuzz_agent_reply(B{12, 0, 0, 0, 2, 0, 0});
    ssh::fuzz_ppk(B{'P', 'u', 'T', 'T', 'Y'});
}

// ---- logging in with keys, against a real sshd ----

namespace {

const std::string kPassphrase = "correct horse 7";

std::string user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

// An sshd that lets the test's user in with the keys in `authorized` (read at each login, so keys
// can be added later), takes RSA signatures only as rsa-sha2-512, and trusts the user
// certificates that `ca` signs.
struct KeyServer {
    TempDir dir;
    std::filesystem::path authorized = dir / "authorized_keys", ca = dir / "ca";
    std::optional<test::Sshd> sshd;

    KeyServer() {
        write_file(authorized, "");
        auto made = run("ssh-keygen -q -t ed25519 -N '' -C ca -f " + ca.string());
        EXPECT_EQ(made.status, 0) << made.out;
        sshd.emplace(dir / "sshd", authorized,
                     "TrustedUserCAKeys " + ca.string() +
                         ".pub\nPubkeyAcceptedAlgorithms -rsa-sha2-256,rsa-sha2-256-cert-v01@openssh.com\n");
    }
    void authorize(const std::string& public_line) { std::ofstream(authorized, std::ios::app) << public_line << "\n"; }
    Json spec(const std::string& auth, const std::string& key_path = "") const {
        Json j = {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", user_name()},
                  {"cols", 80},          {"rows", 24},           {"auth", auth}};
        if (!key_path.empty()) j["keyPath"] = key_path;
        return j;
    }
};

// The program with a HOME whose known_hosts holds the server's key, its standard error in a file.
struct KeyClient {
    TempDir home;
    std::filesystem::path err = home / "stderr";
    std::optional<BridgeProcess> bridge;
    int next_channel = 1;

    KeyClient(const KeyServer& server, std::map<std::string, std::string> env = {}) {
        std::filesystem::create_directories(home / ".ssh");
        std::string host_key = key_part(read_file(server.dir / "sshd" / "host_ed25519.pub"));
        write_file(home / ".ssh/known_hosts", "[127.0.0.1]:" + std::to_string(server.sshd->port()) + " " + host_key + "\n");
        env["HOME"] = home.path().string();
        bridge.emplace(std::string(), env, std::vector<std::string>{}, err.string());
    }

    // Opens a session, answering each passphrase question in turn (nothing = cancel), and closes it
    // again when it opened. Returns the open's answer; a question beyond the answers given fails.
    Json open(const Json& spec, const std::vector<std::optional<std::string>>& answers = {}, bool remember = false) {
        auto& b = *bridge;
        auto id = b.send("session_open", Json{{"spec", spec}, {"channel", "__CHANNEL__:" + std::to_string(next_channel++)}});
        for (const auto& a : answers) {
            Json q = b.wait_event("prompt", [](const Json& p) { return p["kind"] == "passphrase"; });
            EXPECT_EQ(q["key_path"], spec["keyPath"]);
            Json response = a ? Json{{"kind", "text"}, {"value", *a}, {"remember", remember}} : Json{{"kind", "cancel"}};
            b.call("prompt_respond", {{"nonce", q["nonce"]}, {"response", response}});
        }
        Json answer = b.wait_answer(id);
        for (const auto& e : b.events()) EXPECT_NE(e["event"], "prompt") << "an unexpected question: " << e.dump();
        b.events().clear();
        if (answer.contains("ok")) b.call("session_close", {{"id", answer["ok"]}});
        return answer;
    }
    std::string standard_error() const { return read_file(err); }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// "ssh-ed25519 <base64>" of an Ed25519 key in a PEM file, as OpenSSL reads it.
std::string ed25519_public_line(const std::filesystem::path& pem, const std::string& passin) {
    auto raw = run("openssl pkey -in " + pem.string() + passin + " -pubout -outform DER | tail -c 32 | base64 -w0");
    auto pk = base64_decode(raw.out.substr(0, raw.out.find_last_not_of("\n") + 1));
    if (!pk || pk->size() != 32) return "unreadable: " + raw.out;
    ssh::WireBuffer blob;
    blob.string("ssh-ed25519");
    blob.string(std::span<const std::uint8_t>(*pk));
    return "ssh-ed25519 " + base64_encode(blob.bytes());
}

struct MadeKey {
    std::filesystem::path path;
    std::string public_line;
};

// One key of `type` (ed25519, ecdsa, rsa) in `format` (openssh, pem, pkcs8, ppk2, ppk3).
MadeKey make_key(const std::filesystem::path& dir, const std::string& type, const std::string& format, bool encrypted,
                 const std::string& passphrase = kPassphrase) {
    MadeKey k{dir / (type + "-" + format + (encrypted ? "-enc" : "-plain")), {}};
    const std::string bits = type == "rsa" ? " -b 2048" : "";
    Ran made{0, ""};
    if (format.starts_with("ppk")) {
        write_file(dir / "pass", encrypted ? passphrase : "");
        const std::string puttygen = test::program_path("puttygen"), pass = (dir / "pass").string();
        made = run(puttygen + " -q -t " + type + bits + " --new-passphrase " + pass + " --ppk-param version=" +
                   format.substr(3) + " -o " + k.path.string());
        if (made.status == 0)
            made = run(puttygen + " " + k.path.string() + " --old-passphrase " + pass + " -O public-openssh -o " +
                       k.path.string() + ".pub");
    } else if (format == "pkcs8" && type == "ed25519") {
        // ssh-keygen writes Ed25519 keys in OpenSSH's format only.
        made = run("openssl genpkey -algorithm ed25519" + std::string(encrypted ? " -aes256 -pass 'pass:" + passphrase + "'" : "") +
                   " -out " + k.path.string());
        k.public_line = ed25519_public_line(k.path, encrypted ? " -passin 'pass:" + passphrase + "'" : "");
    } else {
        const std::string form = format == "pem" ? " -m PEM" : format == "pkcs8" ? " -m PKCS8" : "";
        made = run("ssh-keygen -q -t " + type + bits + form + " -N '" + (encrypted ? passphrase : "") + "' -f " + k.path.string());
    }
    EXPECT_EQ(made.status, 0) << made.out;
    if (k.public_line.empty()) k.public_line = key_part(read_file(k.path.string() + ".pub"));
    return k;
}

// An OpenSSH private key file of a security key (sk-ssh-ed25519): only the public part matters.
std::string security_key_file() {
    const std::uint8_t pk[32] = {7};
    ssh::WireBuffer pub, section, body;
    pub.string("sk-ssh-ed25519@openssh.com");
    pub.string(std::span<const std::uint8_t>(pk));
    pub.string("ssh:");
    section.u32(1);
    section.u32(1);
    section.raw(pub.bytes().data(), pub.bytes().size());
    section.raw("\x01", 1);  // flags
    section.string("handle");
    section.string("");
    section.string("comment");
    ssh::openssh_plain_body(body, pub.bytes(), section);
    return ssh::openssh_private_pem(body.bytes());
}

}  // namespace

// Every key type in every file format, plain and encrypted, logs in; only an encrypted file asks
// for its passphrase (its headers tell), and a wrong passphrase ends the open at once.
TEST(KeyLogin, EveryFormatLogsInAndAWrongPassphraseFailsOnce) {
    KeyServer server;
    TempDir keys;
    std::vector<std::pair<MadeKey, bool>> made;
    for (std::string type : {"ed25519", "ecdsa", "rsa"})
        for (std::string format : {"openssh", "pem", "pkcs8", "ppk2", "ppk3"})
            for (bool encrypted : {false, true}) {
                if (type == "ed25519" && format == "pem") continue;  // Ed25519 has no PKCS#1/SEC1 form
                made.emplace_back(make_key(keys.path(), type, format, encrypted), encrypted);
                server.authorize(made.back().first.public_line);
            }
    KeyClient client(server);
    for (const auto& [key, encrypted] : made) {
        SCOPED_TRACE(key.path.filename().string());
        const std::string path = key.path.string();
        EXPECT_EQ(ssh::read_key_file(path).may_need_passphrase, encrypted);
        std::vector<std::optional<std::string>> answers;
        if (encrypted) answers.push_back(kPassphrase);
        Json opened = client.open(server.spec("key", path), answers);
        EXPECT_TRUE(opened.contains("ok")) << opened;
        if (encrypted) {
            Json wrong = client.open(server.spec("key", path), {"not the passphrase"});
            EXPECT_TRUE(wrong["err"].get<std::string>().starts_with("authentication failed: key " + path + ": ")) << wrong;
        }
    }

    // Files that are refused before anything is sent, each with its sentence.
    write_file(keys / "v1.ppk", "PuTTY-User-Key-File-1: ssh-rsa\nEncryption: none\n");
    write_file(keys / "sk", security_key_file());
    const std::string v1 = (keys / "v1.ppk").string(), sk = (keys / "sk").string(), none = (keys / "none").string();
    EXPECT_EQ(client.open(server.spec("key", v1)),
              Json({{"err", "authentication failed: key " + v1 + ": this is a .ppk version 1 file; only versions 2 and 3 are supported"}}));
    EXPECT_EQ(client.open(server.spec("key", none)),
              Json({{"err", "authentication failed: key " + none + ": No such file or directory (os error 2)"}}));
    // A FIFO nobody writes, named as the key, is refused at once instead of holding the login.
    const std::string fifo = (keys / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(client.open(server.spec("key", fifo)), Json({{"err", "authentication failed: key " + fifo + ": not a regular file"}}));
    EXPECT_EQ(client.open(server.spec("key", sk)),
              Json({{"err", "authentication failed: " + sk +
                                " is a security-key credential \u2014 the private half is on the token, so it has to be "
                                "offered through an agent. Load it with `ssh-add` into ssh-agent and set this host's "
                                "authentication to Agent."}}));
    // A key the server does not know is refused, as a password would be.
    TempDir elsewhere;
    auto stranger = make_key(elsewhere.path(), "ed25519", "openssh", false);
    EXPECT_EQ(client.open(server.spec("key", stranger.path.string())),
              Json({{"err", "authentication failed: server rejected credentials"}}));
    EXPECT_EQ(count_of(client.standard_error(), "Vorlantique: using certificate"), 0u);

    // Every connection, logged in or not, has been closed: none is left for the server to count.
    const std::string mine = "pid=" + std::to_string(client.bridge->pid()) + ",";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string left;
    do {
        left = run("ss -tnp state established '( dport = :" + std::to_string(server.sshd->port()) + " )'").out;
        if (left.find(mine) == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(left.find(mine), std::string::npos) << left;
}

// A key file other users can read is still used (OpenSSH would refuse it), with a notice in the tab
// that says how to mend it; a private one gets no notice.
TEST(KeyLogin, AKeyFileOthersCanReadGetsANoticeNamingChmod) {
    KeyServer server;
    TempDir keys;
    auto key = make_key(keys.path(), "ed25519", "openssh", false);
    server.authorize(key.public_line);
    KeyClient client(server);
    auto& b = *client.bridge;
    const std::string path = key.path.string();
    const std::string notice = "\x1b[33m[ssh] other users can read the key file " + path + " \u2014 run `chmod 600 " +
                               path + "` (OpenSSH refuses such keys)\x1b[0m";
    for (auto mode : {0644, 0600}) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        int channel = client.next_channel++;
        auto id = b.send("session_open", Json{{"spec", server.spec("key", path)}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
        Json opened = b.wait_answer(id);
        ASSERT_TRUE(opened.contains("ok")) << opened;
        // The shell's prompt comes after the connect's notices.
        b.call("session_write", {{"id", opened["ok"]}, {"data", "echo MA\"\"RK\n"}});
        std::string seen;
        while ((seen = b.channel(channel)).find("MARK") == std::string::npos) b.wait_channel_bytes(channel, seen.size() + 1);
        EXPECT_EQ(seen.find(notice) != std::string::npos, mode == 0644) << seen;
        b.call("session_close", {{"id", opened["ok"]}});
    }
}

// A passphrase kept in the vault opens the key without a question; when the file changes under it,
// the user is asked once and the new answer replaces the kept one.
TEST(KeyLogin, AKeptPassphraseIsUsedAndReplacedWhenTheKeyChanges) {
    KeyServer server;
    TempDir keys, other;
    auto first = make_key(keys.path(), "ecdsa", "ppk3", true);
    auto second = make_key(other.path(), "ed25519", "openssh", true, "another passphrase");
    server.authorize(first.public_line);
    server.authorize(second.public_line);
    const std::string path = first.path.string();
    KeyClient client(server);
    ASSERT_EQ(client.bridge->call("vault_create", {{"master", "vault pass"}}), (Json{{"ok", nullptr}}));

    EXPECT_TRUE(client.open(server.spec("key", path), {kPassphrase}, true).contains("ok"));
    EXPECT_TRUE(client.open(server.spec("key", path)).contains("ok"));  // no question
    std::filesystem::copy_file(second.path, first.path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(client.open(server.spec("key", path), {"another passphrase"}).contains("ok"));
    EXPECT_TRUE(client.open(server.spec("key", path)).contains("ok"));
}

TEST(KeyLogin, TheAgentsKeysAreOfferedAndItsFailuresNamed) {
    KeyServer server;
    Agent agent;
    KeyClient client(server, {{"SSH_AUTH_SOCK", agent.socket}});
    EXPECT_EQ(client.open(server.spec("agent")),
              Json({{"err", "authentication failed: SSH_AUTH_SOCK is running but has no keys loaded"}}));

    TempDir keys;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        auto k = make_key(keys.path(), type, "openssh", false);
        auto added = agent.add(k.path);
        ASSERT_EQ(added.status, 0) << added.out;
    }
    EXPECT_EQ(client.open(server.spec("agent")),
              Json({{"err", "authentication failed: the server rejected all 3 key(s) offered by SSH_AUTH_SOCK"}}));

    // An RSA key the server knows, behind the three it does not.
    auto right = make_key(keys.path(), "rsa", "pem", false);
    server.authorize(right.public_line);
    auto added = agent.add(right.path);
    ASSERT_EQ(added.status, 0) << added.out;
    EXPECT_TRUE(client.open(server.spec("agent")).contains("ok"));

    // The agent's socket, which stays open with the session, is not inherited by a program the
    // back end starts.
    auto& b = *client.bridge;
    const auto inherited = vrlq::test::descriptors_kept_across_exec(b.pid());
    Json opened = b.call("session_open", {{"spec", server.spec("agent")}, {"channel", "__CHANNEL__:99"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    EXPECT_EQ(vrlq::test::descriptors_kept_across_exec(b.pid()), inherited);
    b.call("session_close", {{"id", opened["ok"]}});
}

// With try_agent_first and no agent, the agent's failure is one line on standard error and the
// configured password method follows.
TEST(KeyLogin, AMissingAgentTriedFirstIsOneLineAndThePasswordFollows) {
    KeyServer server;
    KeyClient client(server, {{"SSH_AUTH_SOCK", "<unset>"}});
    auto& b = *client.bridge;
    Json added = b.call("host_add", {{"draft", {{"label", "loop"}, {"hostname", "127.0.0.1"}, {"port", server.sshd->port()},
                                                {"protocol", "ssh"}, {"username", user_name()}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    ASSERT_EQ(b.call("settings_write", {{"scope", {{"kind", "host"}, {"id", added["ok"]}}}, {"key", "try_agent_first"}, {"value", true}}),
              Json({{"ok", nullptr}}));
    auto id = b.send("session_open", Json{{"spec", {{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"},
                                                    {"cols", 80}, {"rows", 24}}},
                                          {"channel", "__CHANNEL__:1"}});
    Json q = b.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    b.call("prompt_respond", {{"nonce", q["nonce"]}, {"response", {{"kind", "cancel"}}}});
    EXPECT_EQ(b.wait_answer(id), Json({{"err", "authentication failed: the password question for `" + user_name() + "@127.0.0.1` was cancelled"}}));
    const std::string err = client.standard_error();
    EXPECT_EQ(count_of(err, "Vorlantique: Agent auth unavailable: "), 1u) << err;
    EXPECT_EQ(count_of(err, "Vorlantique: Agent auth unavailable: authentication failed: no SSH agent is running \u2014 "
                            "start ssh-agent, or set SSH_AUTH_SOCK to its socket\n"), 1u) << err;
}

// A session without a saved host reads no settings layer: the global layer's agent-first and
// cipher order change a saved host's login, not a typed-in one's.
TEST(KeyLogin, ASessionWithoutASavedHostReadsNoSettingsLayer) {
    KeyServer server;
    KeyClient client(server, {{"SSH_AUTH_SOCK", "<unset>"}});
    TempDir keys;
    auto key = make_key(keys.path(), "ed25519", "ppk3", false);  // a plain .ppk asks nothing
    server.authorize(key.public_line);
    auto& b = *client.bridge;
    const Json global = {{"kind", "global"}};
    for (auto [setting, value] : std::vector<std::pair<std::string, Json>>{{"try_agent_first", true},
                                                                           {"cipher_preference", "3des-cbc"}})
        ASSERT_EQ(b.call("settings_write", {{"scope", global}, {"key", setting}, {"value", value}}), Json({{"ok", nullptr}}))
            << setting;

    Json typed_in = client.open(server.spec("key", key.path.string()));
    EXPECT_TRUE(typed_in.contains("ok")) << typed_in;
    EXPECT_EQ(count_of(client.standard_error(), "Agent auth unavailable"), 0u) << client.standard_error();

    Json added = b.call("host_add", {{"draft", {{"label", "loop"}, {"hostname", "127.0.0.1"}, {"port", server.sshd->port()},
                                                {"protocol", "ssh"}, {"username", user_name()}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    const Json host = {{"kind", "host"}, {"id", added["ok"]}};
    for (auto [setting, value] : std::vector<std::pair<std::string, Json>>{{"auth_method", "key"},
                                                                           {"key_file", key.path.string()}})
        ASSERT_EQ(b.call("settings_write", {{"scope", host}, {"key", setting}, {"value", value}}), Json({{"ok", nullptr}}))
            << setting;
    Json saved = client.open({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}});
    EXPECT_TRUE(saved.contains("err")) << "the server offers no 3des-cbc: " << saved;
    EXPECT_EQ(count_of(client.standard_error(), "Agent auth unavailable"), 0u) << "no login was tried";
}

// A certificate beside the key is used (and said so); one that cannot be read is passed over.
// "~/" at the start of a key path is the home folder, as in OpenSSH's tools.
TEST(KeyLogin, AKeyPathFromTheHomeFolderLogsIn) {
    KeyServer server;
    KeyClient client(server);
    auto key = make_key(client.home / ".ssh", "ed25519", "ppk3", false);  // a plain .ppk asks nothing
    server.authorize(key.public_line);
    Json opened = client.open(server.spec("key", "~/.ssh/" + key.path.filename().string()));
    EXPECT_TRUE(opened.contains("ok")) << opened;
}

TEST(KeyLogin, ACertificateBesideTheKeyLogsIn) {
    KeyServer server;
    TempDir keys;
    auto certified = make_key(keys.path(), "ed25519", "openssh", false);  // not in authorized_keys
    auto cert = run("ssh-keygen -q -s " + server.ca.string() + " -I test -n " + user_name() + " " + certified.path.string() + ".pub");
    ASSERT_EQ(cert.status, 0) << cert.out;
    auto plain = make_key(keys.path(), "ecdsa", "openssh", false);
    server.authorize(plain.public_line);
    write_file(plain.path.string() + "-cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAAnotacertificate\n");

    KeyClient client(server);
    EXPECT_TRUE(client.open(server.spec("key", certified.path.string())).contains("ok"));
    EXPECT_TRUE(client.open(server.spec("key", plain.path.string())).contains("ok"));
    const std::string err = client.standard_error();
    EXPECT_EQ(count_of(err, "Vorlantique: using certificate " + certified.path.string() + "-cert.pub\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "using certificate"), 1u) << err;
}

// ---- a login in two steps ----

// sshd with AuthenticationMethods accepts the key only in part and asks for a second method: the
// password, or PAM's question through keyboard-interactive. A login with the key file or the agent
// goes on with the second step's question and logs in; a wrong answer is refused naming the step.
TEST(TwoStepLogin, AKeyThenTheServersSecondQuestion) {
    TempDir keys, authorized_dir;
    auto key = make_key(keys.path(), "ed25519", "openssh", false);
    // sshd reads the test user's authorized keys as that user.
    const auto authorized = authorized_dir / "authorized_keys";
    write_file(authorized, key.public_line + "\n");
    std::filesystem::permissions(authorized_dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(authorized, std::filesystem::perms(0644));

    // The agent offers the same key.
    Agent agent;
    ASSERT_EQ(agent.add(key.path).status, 0);

    struct Case {
        std::string auth, second, question;
    } cases[] = {{"key", "password", "password"},
                 {"key", "keyboard-interactive", "interactive"},
                 {"agent", "password", "password"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth + " then " + c.second);
        test::LoginSshd sshd("ed25519",
                             "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
                             "PubkeyAuthentication yes\nAuthorizedKeysFile " + authorized.string() +
                                 "\nAuthenticationMethods publickey," + c.second + "\n");
        test::Home home;
        home.trust(sshd.port, sshd);
        auto env = home.env();
        env["SSH_AUTH_SOCK"] = agent.socket;
        BridgeProcess bridge({}, env);
        Json spec = test::spec_for(sshd);
        spec["auth"] = c.auth;
        spec["keyPath"] = key.path.string();
        auto answering = [&](std::vector<std::string>& asked, const std::string& value) {
            return [&asked, value](const Json& p) {
                asked.push_back(p["kind"]);
                return test::password_answer(value);
            };
        };

        std::vector<std::string> asked;
        EXPECT_EQ(test::open_responding(bridge, spec, 1, answering(asked, test::kPassword)), Json({{"ok", "s1"}}));
        EXPECT_EQ(asked, std::vector<std::string>{c.question});
        bridge.call("session_close", {{"id", "s1"}});

        asked.clear();
        EXPECT_EQ(test::open_responding(bridge, spec, 2, answering(asked, "not the password")),
                  Json({{"err", "authentication failed: server rejected credentials at step 2 (`" + c.second +
                                    "`), after accepting `publickey`"}}));
        EXPECT_EQ(asked, std::vector<std::string>{c.question});
    }
}

// PuTTY key files decoded into OpenSSH keys that libssh reads, and the SSH agent's identity list,
// against files made by puttygen and a real ssh-agent.
#include "ssh/agent_client.h"
#include "ssh/ppk.h"
#include "tests/support/files_and_commands.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

using namespace vrlq;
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
    EXPECT_EQ(error_of(replace_value(encrypted, "Argon2-Memory", "4294967295"), "pw"), "the `Argon2-Memory` header is malformed");
    EXPECT_EQ(error_of(replace_value(encrypted, "Argon2-Passes", "100000"), "pw"), "the `Argon2-Passes` header is malformed");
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

    Agent() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// New SSH key pairs: the Blowfish and bcrypt-pbkdf underneath (against OpenSSL and against a key
// file that ssh-keygen encrypted), and key_generate through the real bridge host, its files read
// back by ssh-keygen and puttygen, and the key logging in to a real sshd on loopback.
#define OPENSSL_SUPPRESS_DEPRECATED  // OpenSSL's Blowfish, only as a second opinion
#include "ssh/keys/bcrypt_pbkdf.h"
#include "ssh/keys/keygen.h"
#include "tests/support/files_and_commands.h"
#include "tests/support/inventory_bridge.h"
#include "tests/support/sshd.h"

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

using namespace vrlq;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;
using vrlq::test::read_file;
using vrlq::test::run;
using vrlq::test::Ran;
using vrlq::test::write_file;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The parts of an "openssh-key-v1" file.
struct KeyFile {
    std::vector<std::string> body_lines;
    std::string cipher, kdf;
    std::vector<std::uint8_t> salt;
    std::uint32_t rounds = 0;
    std::uint32_t keys = 0;
    std::vector<std::uint8_t> public_blob, section;
};

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> b) : b_(b) {}
    std::uint32_t u32() {
        if (b_.size() < 4) throw std::runtime_error("short");
        std::uint32_t v = (std::uint32_t{b_[0]} << 24) | (b_[1] << 16) | (b_[2] << 8) | b_[3];
        b_ = b_.subspan(4);
        return v;
    }
    std::vector<std::uint8_t> bytes() {
        std::size_t n = u32();
        if (b_.size() < n) throw std::runtime_error("short");
        std::vector<std::uint8_t> v(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(n));
        b_ = b_.subspan(n);
        return v;
    }
    std::string text() {
        auto v = bytes();
        return {v.begin(), v.end()};
    }
    std::span<const std::uint8_t> rest() const { return b_; }
    void skip(std::size_t n) { b_ = b_.subspan(n); }

private:
    std::span<const std::uint8_t> b_;
};

KeyFile parse_key_file(const std::string& pem) {
    KeyFile k;
    std::istringstream in(pem);
    std::string line, b64;
    std::getline(in, line);
    EXPECT_EQ(line, "-----BEGIN OPENSSH PRIVATE KEY-----");
    while (std::getline(in, line) && line != "-----END OPENSSH PRIVATE KEY-----") {
        k.body_lines.push_back(line);
        b64 += line;
    }
    auto raw = base64_decode(b64);
    if (!raw) throw std::runtime_error("bad base64");
    std::string magic(raw->begin(), raw->begin() + 15);
    EXPECT_EQ(magic, std::string("openssh-key-v1\0", 15));
    WireReader r(*raw);
    r.skip(15);
    k.cipher = r.text();
    k.kdf = r.text();
    auto options = r.bytes();
    if (!options.empty()) {
        WireReader o(options);
        k.salt = o.bytes();
        k.rounds = o.u32();
    }
    k.keys = r.u32();
    k.public_blob = r.bytes();
    k.section = r.bytes();
    return k;
}

// The private section opened with the passphrase, as OpenSSH opens it.
std::vector<std::uint8_t> decrypt_section(const KeyFile& k, const std::string& passphrase) {
    std::uint8_t key_iv[48];
    ssh::bcrypt_pbkdf(passphrase, k.salt, k.rounds, key_iv);
    std::vector<std::uint8_t> out(k.section.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key_iv, key_iv + 32);
    EVP_DecryptUpdate(ctx, out.data(), &n, k.section.data(), static_cast<int>(k.section.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

Json key_args(const std::string& type, std::uint64_t bits, const std::string& comment, Json passphrase, const std::string& path) {
    return {{"keyType", type}, {"bits", bits}, {"comment", comment}, {"passphrase", std::move(passphrase)}, {"path", path}};
}

}  // namespace

TEST(Blowfish, OrdinaryKeyScheduleMatchesOpenSsl) {
    // Schneier's first vector: the zero key and block.
    ssh::Blowfish zero;
    const std::uint8_t zero_key[8] = {};
    zero.expand0(zero_key);
    std::uint32_t l = 0, r = 0;
    zero.encrypt(l, r);
    EXPECT_EQ(l, 0x4ef99745u);
    EXPECT_EQ(r, 0x6198dd78u);

    for (const std::string& key : {std::string("k"), std::string("abcdefghijklmnopqrstuvwxyz"), std::string(72, '\xa5')}) {
        std::span<const std::uint8_t> kb(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        ssh::Blowfish ours;
        ours.expand0(kb);
        BF_KEY theirs;
        BF_set_key(&theirs, static_cast<int>(key.size()), kb.data());
        BF_LONG block[2] = {0x01234567, 0x89abcdef};
        std::uint32_t bl = block[0], br = block[1];
        for (int i = 0; i < 3; ++i) {
            BF_encrypt(block, &theirs);
            ours.encrypt(bl, br);
        }
        EXPECT_EQ(bl, block[0]) << key;
        EXPECT_EQ(br, block[1]) << key;
    }
}

TEST(BcryptPbkdf, OpensAKeyThatSshKeygenEncrypted) {
    // tests/fixtures/keys/ed25519_bcrypt: `ssh-keygen -t ed25519 -a 16 -N 'correct horse battery'`.
    KeyFile k = parse_key_file(read_file(VRLQ_FIXTURES "/keys/ed25519_bcrypt"));
    ASSERT_EQ(k.kdf, "bcrypt");
    ASSERT_EQ(k.rounds, 16u);
    auto opened = decrypt_section(k, "correct horse battery");
    WireReader r(opened);
    std::uint32_t a = r.u32(), b = r.u32();
    EXPECT_EQ(a, b);
    EXPECT_EQ(r.text(), "ssh-ed25519");
    EXPECT_EQ(r.bytes().size(), 32u);
    EXPECT_EQ(r.bytes().size(), 64u);
    EXPECT_EQ(r.text(), "made by ssh-keygen");

    auto wrong = decrypt_section(k, "correct horse batterz");
    WireReader w(wrong);
    EXPECT_NE(w.u32(), w.u32());

    // Inputs it refuses.
    std::uint8_t out[8];
    const std::uint8_t salt[1] = {1};
    EXPECT_THROW(ssh::bcrypt_pbkdf("", salt, 16, out), std::invalid_argument);
    EXPECT_THROW(ssh::bcrypt_pbkdf("pw", salt, 0, out), std::invalid_argument);
}

TEST(KeyGenerate, FailuresComeInTheOrderOfTheSteps) {
    TempDir dir;
    write_file(dir / "taken", "x");
    InventoryBridge b({{"HOME", dir.path().string()}});
    const std::string fresh = (dir / "fresh").string(), taken = (dir / "taken").string();
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        // An empty path before an unknown type; an existing file before a short RSA key.
        {key_args("RSA", 1024, "", nullptr, "   "), "choose where to save the key"},
        {key_args("rsa", 1024, "", nullptr, taken), taken + " already exists — choose another name"},
        {key_args("rsa", 1024, "", nullptr, (dir.path().string() + "/taken  ")), taken + " already exists — choose another name"},
        {key_args("RSA", 4096, "", nullptr, fresh), "unknown key type `RSA` — use ed25519 or rsa"},
        {key_args("", 0, "", nullptr, fresh), "unknown key type `` — use ed25519 or rsa"},
        {key_args("rsa", 1024, "", nullptr, fresh), "RSA keys shorter than 2048 bits are not offered; 1024 was requested"},
        {key_args("ed25519", 0, "", nullptr, (dir / "taken" / "key").string()), "Not a directory (os error 20)"},
        {Json{{"keyType", "rsa"}, {"bits", -1}, {"comment", ""}, {"path", fresh}},
         "invalid args `bits` for command `key_generate`: invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) EXPECT_EQ(b.err("key_generate", c.args), c.error) << c.args.dump();
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(read_file(dir / "taken"), "x");
}

TEST(KeyGenerate, EncryptedEd25519IsWhatOpenSshAndPuttyRead) {
    TempDir dir;
    InventoryBridge b({{"HOME", dir.path().string()}});
    // The folder proposed is ~/.ssh, made (0700) when the first key goes there.
    Json folder = b.ok("default_key_dir");
    EXPECT_EQ(folder, (dir / ".ssh").string());
    EXPECT_FALSE(std::filesystem::exists(dir / ".ssh"));
    const std::string key = folder.get<std::string>() + "/id_ed25519";
    Json made = b.ok("key_generate", key_args("ed25519", 0, "  me@box  ", "s3cret pass", key));
    EXPECT_EQ(mode_of(dir / ".ssh"), 0700u);
    EXPECT_EQ(made["algorithm"], "ssh-ed25519");
    EXPECT_EQ(made["privatePath"], key);
    EXPECT_EQ(made["publicPath"], key + ".pub");
    const std::string line = made["publicLine"];
    EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")) << line;
    EXPECT_TRUE(line.ends_with(" me@box") && std::count(line.begin(), line.end(), ' ') == 2) << line;

    // The files: read-only private key, the public line and one LF.
    EXPECT_EQ(mode_of(key), 0400u);
    EXPECT_EQ(read_file(key + ".pub"), line + "\n");
    KeyFile k = parse_key_file(read_file(key));
    EXPECT_EQ(k.cipher, "aes256-ctr");
    EXPECT_EQ(k.kdf, "bcrypt");
    EXPECT_EQ(k.salt.size(), 16u);
    EXPECT_EQ(k.rounds, 16u);
    EXPECT_EQ(k.keys, 1u);
    ASSERT_GT(k.body_lines.size(), 1u);
    for (std::size_t i = 0; i + 1 < k.body_lines.size(); ++i) EXPECT_EQ(k.body_lines[i].size(), 70u) << i;
    EXPECT_LE(k.body_lines.back().size(), 70u);
    EXPECT_EQ(k.section.size() % 16, 0u);

    // OpenSSH opens it with the passphrase and agrees on the public line and fingerprint.
    Ran y = run("ssh-keygen -y -f '" + key + "' -P 's3cret pass'");
    EXPECT_EQ(y.status, 0) << y.out;
    EXPECT_EQ(first_line(y.out), line);
    EXPECT_NE(run("ssh-keygen -y -f '" + key + "' -P 'wrong'").status, 0);
    Ran l = run("ssh-keygen -lf '" + key + ".pub'");
    EXPECT_EQ(l.out, "256 " + made["fingerprint"].get<std::string>() + " me@box (ED25519)\n");
    // So does PuTTY's own reader.
    write_file(dir / "pass", "s3cret pass");
    Ran p = run("puttygen '" + key + "' --old-passphrase '" + (dir / "pass").string() + "' -O public-openssh");
    EXPECT_EQ(p.status, 0) << p.out;
    EXPECT_EQ(first_line(p.out), line);

    // The same name again: refused, the first key untouched.
    std::string before = read_file(key);
    EXPECT_EQ(b.err("key_generate", key_args("ed25519", 0, "", nullptr, key)), key + " already exists — choose another name");
    EXPECT_EQ(read_file(key), before);
}

TEST(KeyGenerate, UnencryptedRsaAndItsComment) {
    TempDir dir;
    InventoryBridge b({{"HOME", dir.path().string()}});
    // A comment of spaces is no comment; an empty passphrase is no passphrase; missing folders are made.
    const std::string key = (dir / "deep" / "er" / "id_rsa").string();
    Json made = b.ok("key_generate", key_args("rsa", 2048, "   ", "", key));
    const std::string line = made["publicLine"];
    EXPECT_EQ(made["algorithm"], "ssh-rsa");
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
    EXPECT_TRUE(line.starts_with("ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB")) << line;  // exponent 65537
    KeyFile k = parse_key_file(read_file(key));
    EXPECT_EQ(k.cipher, "none");
    EXPECT_EQ(k.kdf, "none");
    EXPECT_EQ(k.section.size() % 8, 0u);
    EXPECT_EQ(mode_of(key), 0400u);
    for (std::size_t i = 0; i + 1 < k.body_lines.size(); ++i) EXPECT_EQ(k.body_lines[i].size(), 70u) << i;

    Ran y = run("ssh-keygen -y -f '" + key + "'");
    EXPECT_EQ(first_line(y.out), line) << y.out;
    Ran l = run("ssh-keygen -lf '" + key + ".pub'");
    EXPECT_EQ(l.out, "2048 " + made["fingerprint"].get<std::string>() + " no comment (RSA)\n");
    Ran p = run("puttygen '" + key + "' -O public-openssh");
    EXPECT_EQ(first_line(p.out), line + " ") << p.out;  // puttygen ends a line without comment in a space
}

TEST(KeyGenerate, GeneratedKeysLogInToSshd) {
    TempDir dir;
    InventoryBridge b({{"HOME", dir.path().string()}});
    const std::string ed = (dir / "id_ed25519").string(), rsa = (dir / "id_rsa").string();
    Json ed_made = b.ok("key_generate", key_args("ed25519", 0, "login test", "open sesame", ed));
    Json rsa_made = b.ok("key_generate", key_args("rsa", 3072, "", nullptr, rsa));
    write_file(dir / "authorized_keys", ed_made["publicLine"].get<std::string>() + "\n" +
                                            rsa_made["publicLine"].get<std::string>() + "\n");
    test::Sshd sshd(dir / "sshd", dir / "authorized_keys");

    // The encrypted key, its passphrase given through SSH_ASKPASS (no terminal here).
    write_file(dir / "askpass", "#!/bin/sh\necho 'open sesame'\n");
    std::filesystem::permissions(dir / "askpass", std::filesystem::perms::owner_all);
    Ran with_ed = run("SSH_ASKPASS='" + (dir / "askpass").string() + "' SSH_ASKPASS_REQUIRE=force DISPLAY=none " +
                      sshd.ssh_command(ed) + " echo logged-in-ed25519 </dev/null");
    EXPECT_EQ(with_ed.status, 0) << with_ed.out;
    EXPECT_NE(with_ed.out.find("logged-in-ed25519"), std::string::npos) << with_ed.out;

    Ran with_rsa = run(sshd.ssh_command(rsa, "-o BatchMode=yes") + " echo logged-in-rsa");
    EXPECT_EQ(with_rsa.status, 0) << with_rsa.out;
    EXPECT_NE(with_rsa.out.find("logged-in-rsa"), std::string::npos) << with_rsa.out;
}

TEST(KeyGenerate, NeverWritesThroughALink) {
    TempDir dir;
    InventoryBridge b({{"HOME", dir.path().string()}});
    // A link where the private key would go, even one that leads nowhere, counts as taken.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "id_link");
    const std::string link = (dir / "id_link").string();
    EXPECT_EQ(b.err("key_generate", key_args("ed25519", 0, "", nullptr, link)), link + " already exists — choose another name");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    // A link in place of the public key is not followed: the private key stays, the link's target is untouched.
    write_file(dir / "other", "keep me");
    std::filesystem::create_symlink(dir / "other", dir / "id_new.pub");
    const std::string key = (dir / "id_new").string();
    EXPECT_EQ(b.err("key_generate", key_args("ed25519", 0, "", nullptr, key)),
              "could not write " + key + ".pub: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_file(dir / "other"), "keep me");
    EXPECT_EQ(mode_of(key), 0400u);

    // A device or a FIFO in place of the public key is not written to (nor waited on).
    ASSERT_EQ(::mknod((dir / "id_dev.pub").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // the test's own null device
    ASSERT_EQ(::mkfifo((dir / "id_fifo.pub").c_str(), 0600), 0);
    for (const char* name : {"id_dev", "id_fifo"}) {
        const std::string at = (dir / name).string();
        const std::string why = std::string(name) == "id_dev" ? "not a regular file" : "No such device or address (os error 6)";
        EXPECT_EQ(b.err("key_generate", key_args("ed25519", 0, "", nullptr, at)), "could not write " + at + ".pub: " + why);
    }
    struct stat st {};
    EXPECT_TRUE(::lstat((dir / "id_dev.pub").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_TRUE(::lstat((dir / "id_fifo.pub").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

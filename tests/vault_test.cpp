// The vault: key derivation and sealing against known values, the stored tables, and the seven
// commands through the real bridge host on a real database file; a second implementation
// (tests/tools/vault_check.py) opens what the program wrote.
#include "store/schema.h"
#include "store/vault.h"
#include "tests/support/inventory_bridge.h"
#include "tests/support/login_sshd.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace vrlq;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;

namespace {

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string key_hex(const store::VaultKey& k) {
    return hex({reinterpret_cast<const char*>(k.data()), store::kVaultKeyBytes});
}

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// What the independent reader makes of the vault in `db_path` under `passphrase`.
Json independent_reading(const std::string& db_path, const std::string& passphrase) {
    std::string cmd = "python3 '" VRLQ_VAULT_CHECK "' '" + db_path + "' '" + passphrase + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    auto parsed = parse_json(out);
    return parsed ? *parsed : Json();
}

// A vault with secrets stored the way a login stores them, on a database of our own.
struct StoreFixture {
    TempDir dir;
    store::Database db{(dir / "inventory.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
    StoreFixture() { store::create_schema(db); }
};

}  // namespace

TEST(VaultCrypto, KeyDerivationMatchesArgon2idReference) {
    EXPECT_EQ(key_hex(store::derive_vault_key("correct horse", "0123456789abcdef")),
              "92599c67f23f1d9dce9b6f0cfb5a9b18ce110336de00799947472465edd9e49a");
    // The passphrase is taken byte for byte: no trimming.
    EXPECT_NE(key_hex(store::derive_vault_key("correct horse ", "0123456789abcdef")),
              "92599c67f23f1d9dce9b6f0cfb5a9b18ce110336de00799947472465edd9e49a");
    EXPECT_EQ(error_of([] { store::derive_vault_key("pw", "1234567"); }), "key derivation failed: salt is too short");
}

TEST(VaultCrypto, SealingAndOpening) {
    auto key = store::derive_vault_key("k", "0123456789abcdef");
    auto other = store::derive_vault_key("j", "0123456789abcdef");

    // The same text twice: two nonces, two ciphertexts, both open; n bytes are stored as n + 16.
    auto a = store::seal_secret(key, "hunter2"), b = store::seal_secret(key, "hunter2");
    EXPECT_EQ(a.nonce.size(), 12u);
    EXPECT_EQ(a.ciphertext.size(), 7u + 16u);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(store::open_secret(key, a.nonce, a.ciphertext).str(), "hunter2");
    EXPECT_EQ(store::open_secret(key, b.nonce, b.ciphertext).str(), "hunter2");
    auto empty = store::seal_secret(key, "");
    EXPECT_EQ(empty.ciphertext.size(), 16u);
    EXPECT_EQ(store::open_secret(key, empty.nonce, empty.ciphertext).str(), "");

    std::string altered = a.ciphertext;
    altered[0] ^= 1;
    struct Case {
        std::string nonce, ciphertext;
        const store::VaultKey* key;
        const char* error;
    } cases[] = {
        {a.nonce, a.ciphertext.substr(0, 15), &key, "decryption failed"},
        {a.nonce.substr(0, 11), a.ciphertext, &key, "bad nonce length"},
        {a.nonce + "x", a.ciphertext, &key, "bad nonce length"},
        {a.nonce, altered, &key, "decryption failed"},
        {b.nonce, a.ciphertext, &key, "decryption failed"},
        {a.nonce, a.ciphertext, &other, "decryption failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { store::open_secret(*c.key, c.nonce, c.ciphertext); }), c.error) << c.error;
}

TEST(VaultStore, ReadsWhatOpensAndListsInByteOrder) {
    StoreFixture f;
    EXPECT_FALSE(store::vault_exists(f.db));
    EXPECT_TRUE(store::list_secrets(f.db).empty());
    EXPECT_EQ(error_of([&] { store::unlock_vault(f.db, ""); }), "Query returned no rows");

    auto key = store::create_vault(f.db, "master");
    EXPECT_TRUE(store::vault_exists(f.db));
    EXPECT_EQ(error_of([&] { store::create_vault(f.db, "x"); }), "a vault already exists");
    for (const char* wrong : {"", "Master", "master "})
        EXPECT_EQ(error_of([&] { store::unlock_vault(f.db, wrong); }), "wrong passphrase") << wrong;
    EXPECT_EQ(key_hex(store::unlock_vault(f.db, "master")), key_hex(key));

    store::store_secret(f.db, key, "ask:password:root@db1", "pw1");
    store::store_secret(f.db, key, "ask:passphrase:/k/id_ed25519", "");
    // Sealed under another key, and not UTF-8: both read as nothing stored.
    auto other = store::derive_vault_key("other", "0123456789abcdef");
    store::store_secret(f.db, other, "ask:password:a@elsewhere", "x");
    store::store_secret(f.db, key, "ask:password:b@latin1", "\xe9t\xe9");

    EXPECT_EQ(store::read_secret(f.db, key, "ask:password:root@db1")->str(), "pw1");
    EXPECT_EQ(store::read_secret(f.db, key, "ask:passphrase:/k/id_ed25519")->str(), "");
    EXPECT_FALSE(store::read_secret(f.db, key, "ask:password:a@elsewhere"));
    EXPECT_FALSE(store::read_secret(f.db, key, "ask:password:b@latin1"));
    EXPECT_FALSE(store::read_secret(f.db, key, "ask:password:nobody@db1"));

    // A second store replaces the value and its time.
    f.db.exec("UPDATE vault_secret SET updated_at = 5");
    store::store_secret(f.db, key, "ask:password:root@db1", "pw2");
    EXPECT_EQ(store::read_secret(f.db, key, "ask:password:root@db1")->str(), "pw2");

    auto listed = store::list_secrets(f.db);
    std::vector<std::string> refs;
    for (auto& s : listed) refs.push_back(s.secret_ref);
    EXPECT_EQ(refs, (std::vector<std::string>{"ask:passphrase:/k/id_ed25519", "ask:password:a@elsewhere",
                                              "ask:password:b@latin1", "ask:password:root@db1"}));
    EXPECT_EQ(listed[0].updated_at, 5);
    EXPECT_GE(listed[3].updated_at, store::vault_timestamp_now() - 60);
}

namespace {

// The bridge host's vault with three secrets stored under `master`, sealed as a login seals them.
void store_three(InventoryBridge& b, const std::string& master) {
    auto db = b.open_db();
    auto key = store::unlock_vault(db, master);
    store::store_secret(db, key, "ask:password:root@db1", "s3cret");
    store::store_secret(db, key, "ask:passphrase:/home/u/.ssh/id_ed25519", "pässphrase");
    store::store_secret(db, key, "ask:password:ops@gw:3128 (proxy)", "");
    db.exec("UPDATE vault_secret SET updated_at = 1700000000 + length(secret_ref)");
}

const Json kThree = {{"ask:password:root@db1", "s3cret"},
                     {"ask:passphrase:/home/u/.ssh/id_ed25519", "pässphrase"},
                     {"ask:password:ops@gw:3128 (proxy)", ""}};

Json status(bool exists, bool unlocked) { return Json{{"exists", exists}, {"unlocked", unlocked}}; }

}  // namespace

TEST(VaultCommands, StatusFollowsCreateLockAndUnlockWithEveryText) {
    InventoryBridge b;
    EXPECT_EQ(b.ok("vault_status"), status(false, false));
    EXPECT_EQ(b.ok("vault_lock"), nullptr);
    EXPECT_EQ(b.err("vault_unlock", {{"master", ""}}), "Query returned no rows");
    EXPECT_EQ(b.err("vault_rekey", {{"old", "a"}, {"new", "b"}}), "Query returned no rows");
    EXPECT_EQ(b.err("vault_create", {{"master", ""}}), "the master passphrase cannot be empty");
    EXPECT_EQ(b.err("vault_create", {}), "invalid args `master` for command `vault_create`: "
                                          "command vault_create missing required key master");
    EXPECT_EQ(b.ok("vault_status"), status(false, false));

    EXPECT_EQ(b.ok("vault_create", {{"master", " "}}), nullptr);  // a space is content
    EXPECT_EQ(b.ok("vault_status"), status(true, true));
    EXPECT_EQ(b.err("vault_create", {{"master", ""}}), "a vault already exists");
    EXPECT_EQ(b.ok("vault_lock"), nullptr);
    EXPECT_EQ(b.ok("vault_status"), status(true, false));
    EXPECT_EQ(b.err("vault_unlock", {{"master", ""}}), "wrong passphrase");
    EXPECT_EQ(b.err("vault_unlock", {{"master", "  "}}), "wrong passphrase");
    EXPECT_EQ(b.ok("vault_status"), status(true, false));
    EXPECT_EQ(b.ok("vault_unlock", {{"master", " "}}), nullptr);
    EXPECT_EQ(b.ok("vault_status"), status(true, true));
    // A failed unlock leaves an unlocked vault unlocked.
    EXPECT_EQ(b.err("vault_unlock", {{"master", "x"}}), "wrong passphrase");
    EXPECT_EQ(b.ok("vault_status"), status(true, true));
    EXPECT_EQ(b.err("vault_rekey", {{"old", "wrong"}, {"new", ""}}), "the master passphrase cannot be empty");
    EXPECT_EQ(b.err("vault_rekey", {{"old", "wrong"}, {"new", "n"}}), "wrong passphrase");

    // Listing and forgetting need no unlocked vault, and never show a value.
    store_three(b, " ");
    b.ok("vault_lock");
    EXPECT_EQ(b.ok("vault_list").dump(),
              R"j([{"secret_ref":"ask:passphrase:/home/u/.ssh/id_ed25519","updated_at":1700000038},)j"
              R"j({"secret_ref":"ask:password:ops@gw:3128 (proxy)","updated_at":1700000032},)j"
              R"j({"secret_ref":"ask:password:root@db1","updated_at":1700000021}])j");
    EXPECT_EQ(b.ok("vault_forget", {{"secretRef", "ask:password:root@db1"}}), true);
    EXPECT_EQ(b.ok("vault_forget", {{"secretRef", "ask:password:root@db1"}}), false);
    EXPECT_EQ(b.ok("vault_list").size(), 2u);
}

TEST(VaultCommands, RekeySealsEverySecretAgainAndLocks) {
    InventoryBridge b;
    b.ok("vault_create", {{"master", "old pass"}});
    store_three(b, "old pass");
    Json before = b.ok("vault_list");

    EXPECT_EQ(b.ok("vault_rekey", {{"old", "old pass"}, {"new", "new pass"}}), 3);
    EXPECT_EQ(b.ok("vault_status"), status(true, false));
    EXPECT_EQ(b.ok("vault_list"), before);  // times kept
    EXPECT_EQ(b.err("vault_unlock", {{"master", "old pass"}}), "wrong passphrase");
    EXPECT_EQ(b.ok("vault_unlock", {{"master", "new pass"}}), nullptr);

    // Another implementation opens the verifier and every secret with the new passphrase.
    Json reading = independent_reading(b.db_path(), "new pass");
    EXPECT_EQ(reading["verifier"], std::string(store::kVerifierLabel));
    EXPECT_EQ(reading["secrets"], kThree);

    // Without secrets: 0, and the salt and verifier still change.
    InventoryBridge empty;
    empty.ok("vault_create", {{"master", "a"}});
    std::string meta = empty.stored("SELECT hex(salt) || hex(verifier) || hex(verifier_iv) FROM vault_meta");
    EXPECT_EQ(empty.ok("vault_rekey", {{"old", "a"}, {"new", "b"}}), 0);
    EXPECT_NE(empty.stored("SELECT hex(salt) || hex(verifier) || hex(verifier_iv) FROM vault_meta"), meta);
    EXPECT_EQ(independent_reading(empty.db_path(), "b")["verifier"], std::string(store::kVerifierLabel));
}

TEST(VaultCommands, AFailedRekeyLeavesTheOldVaultWhole) {
    InventoryBridge b;
    b.ok("vault_create", {{"master", "old"}});
    store_three(b, "old");
    auto snapshot = [&] {
        return b.stored("SELECT group_concat(hex(salt) || hex(verifier) || hex(verifier_iv)) FROM vault_meta") +
               b.stored("SELECT group_concat(secret_ref || hex(nonce) || hex(ciphertext) || updated_at, ',') "
                        "FROM (SELECT * FROM vault_secret ORDER BY secret_ref)");
    };
    std::string before = snapshot();

    // The disk fills up after the first secret has been sealed again.
    b.open_db().exec(
        "CREATE TRIGGER disk_full BEFORE UPDATE ON vault_secret WHEN NEW.secret_ref = 'ask:password:ops@gw:3128 (proxy)' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    EXPECT_EQ(b.err("vault_rekey", {{"old", "old"}, {"new", "new"}}), "database or disk is full");
    EXPECT_EQ(b.ok("vault_status"), status(true, true));  // still unlocked, as before
    EXPECT_EQ(snapshot(), before);
    Json reading = independent_reading(b.db_path(), "old");
    EXPECT_EQ(reading["verifier"], std::string(store::kVerifierLabel));
    EXPECT_EQ(reading["secrets"], kThree);
    b.open_db().exec("DROP TRIGGER disk_full");

    // A secret that does not open under the old passphrase stops the rekey before any write.
    {
        auto db = b.open_db();
        auto stranger = store::derive_vault_key("stranger", "0123456789abcdef");
        store::store_secret(db, stranger, "ask:password:z@foreign", "x");
    }
    before = snapshot();
    EXPECT_EQ(b.err("vault_rekey", {{"old", "old"}, {"new", "new"}}),
              "`ask:password:z@foreign` could not be read with the old passphrase");
    EXPECT_EQ(snapshot(), before);
    b.ok("vault_forget", {{"secretRef", "ask:password:z@foreign"}});
    EXPECT_EQ(b.ok("vault_rekey", {{"old", "old"}, {"new", "new"}}), 3);
    EXPECT_EQ(independent_reading(b.db_path(), "new")["secrets"], kThree);
}

TEST(VaultCommands, AKilledRekeyLeavesTheOldVaultWhole) {
    TempDir home;
    std::string db_path = (home / "com.qarn.vorlantique" / "inventory.db").string();
    std::optional<test::BridgeProcess> host(std::in_place, home.path().string());
    ASSERT_EQ(host->call("vault_create", {{"master", "old"}}), (Json{{"ok", nullptr}}));
    {
        store::Database db(db_path, SQLITE_OPEN_READWRITE);
        auto key = store::unlock_vault(db, "old");
        for (auto& [ref, value] : kThree.items()) store::store_secret(db, key, ref, value.get<std::string>());
        // The rekey stalls after it has rewritten the verifier and the first secret.
        db.exec("CREATE TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                "SELECT x FROM c;"
                "CREATE TRIGGER stall BEFORE UPDATE ON vault_secret WHEN NEW.secret_ref = 'ask:password:ops@gw:3128 (proxy)' "
                "BEGIN SELECT count(*) FROM big a, big b, big c; END;");
    }
    host->send("vault_rekey", {{"old", "old"}, {"new", "new"}});
    // Killed once its writes have begun (the rollback journal holds the pages they replace).
    std::string journal = db_path + "-journal";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!(std::filesystem::exists(journal, ec) && std::filesystem::file_size(journal, ec) > 0)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rekey never began to write";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.reset();  // SIGKILL

    {
        store::Database db(db_path, SQLITE_OPEN_READWRITE);
        db.exec("DROP TRIGGER stall");
    }
    Json reading = independent_reading(db_path, "old");
    EXPECT_EQ(reading["verifier"], std::string(store::kVerifierLabel));
    EXPECT_EQ(reading["secrets"], kThree);
    test::BridgeProcess again(home.path().string());
    EXPECT_EQ(again.call("vault_unlock", {{"master", "old"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(again.call("vault_rekey", {{"old", "old"}, {"new", "new"}}), (Json{{"ok", 3}}));
    EXPECT_EQ(independent_reading(db_path, "new")["secrets"], kThree);
}

// Two running copies on one data folder: copy A changes the passphrase while copy B goes on
// remembering key passphrases through logins. Every passphrase B stored opens with the new
// passphrase, and every one it could not store was refused with the sentence; B locks itself on
// the refusal and goes on once unlocked with the new passphrase.
TEST(VaultCommands, ARekeyByAnotherCopyLeavesNoSecretUnderTheOldKey) {
    test::LoginSshd sshd("ed25519", "UsePAM no\nPubkeyAuthentication yes\nPasswordAuthentication no\n");
    test::Home home;
    home.trust(sshd.port, sshd);
    TempDir data;
    constexpr int kLogins = 100;
    // One key file copied to many paths: each path is a secret reference of its own. The server
    // knows no key, so each login ends refused, after the passphrase has opened the key.
    ASSERT_EQ(test::run("ssh-keygen -q -t ed25519 -a 1 -N kp -f " + (data / "key0").string()).status, 0);
    for (int i = 1; i < kLogins; ++i) std::filesystem::copy_file(data / "key0", data / ("key" + std::to_string(i)));
    const std::string log = (data / "b.err").string();
    test::BridgeProcess a(data.path().string(), home.env());
    test::BridgeProcess b(data.path().string(), home.env(), {}, log);
    ASSERT_EQ(a.call("vault_create", {{"master", "old"}}), (Json{{"ok", nullptr}}));
    ASSERT_EQ(b.call("vault_unlock", {{"master", "old"}}), (Json{{"ok", nullptr}}));

    const std::string sentence = store::kVaultChangedElsewhere;
    auto refusals = [&] {
        std::set<std::string> refs;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.ends_with("` was not saved: " + sentence)) refs.insert(line.substr(line.find('`') + 1, line.rfind('`') - line.find('`') - 1));
        return refs;
    };
    std::int64_t rekey = 0;
    std::size_t refused_so_far = 0;
    for (int i = 0; i < kLogins; ++i) {
        if (i == 30) rekey = a.send("vault_rekey", {{"old", "old"}, {"new", "new"}});
        if (i == 60) {
            EXPECT_TRUE(a.wait_answer(rekey).contains("ok"));  // the logins after it store with the old key
        }
        Json spec = test::spec_for(sshd);
        spec["auth"] = "key";
        spec["key_path"] = (data / ("key" + std::to_string(i))).string();
        spec["remember_secret"] = true;
        test::open_answering(b, spec, i + 1, "kp");
        if (auto n = refusals().size(); n > refused_so_far) {
            refused_so_far = n;
            EXPECT_EQ(b.call("vault_status"), (Json{{"ok", {{"exists", true}, {"unlocked", false}}}}));
            EXPECT_EQ(b.call("vault_unlock", {{"master", "new"}}), (Json{{"ok", nullptr}}));
        }
    }
    EXPECT_EQ(b.finish(), 0);
    EXPECT_EQ(a.finish(), 0);

    std::set<std::string> refused = refusals();
    EXPECT_FALSE(refused.empty());
    Json reading = independent_reading((data / "com.qarn.vorlantique" / "inventory.db").string(), "new");
    for (int i = 0; i < kLogins; ++i) {
        std::string ref = "ask:passphrase:" + (data / ("key" + std::to_string(i))).string();
        bool stored = reading["secrets"].contains(ref);
        EXPECT_NE(stored, refused.contains(ref)) << ref;
        if (stored) {
            EXPECT_EQ(reading["secrets"][ref], "kp") << ref;
        }
    }
}

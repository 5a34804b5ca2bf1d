// Importing hosts from PuTTY's saved sessions and from the OpenSSH client configuration, through
// the real bridge host on a real database file, with the files in a temporary home directory.
#include "tests/support/files_and_commands.h"
#include "tests/support/inventory_bridge.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

using namespace vrlq;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A home directory of its own for each test; the bridge host sees only it.
class ImportHome {
public:
    TempDir home;

    void write(const std::string& rel, std::string_view content) {
        fs::path p = home / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string path(const std::string& rel) const { return (home / rel).string(); }

    std::unique_ptr<InventoryBridge> bridge(std::map<std::string, std::string> env = {}) {
        env.emplace("HOME", home.path().string());
        env.emplace("PUTTYDIR", "<unset>");
        env.emplace("XDG_CONFIG_HOME", "<unset>");
        return std::make_unique<InventoryBridge>(std::move(env));
    }
};

// The hosts in the order they were added, each as "label hostname user port protocol group".
std::vector<std::string> hosts_added(InventoryBridge& b) {
    Json tree = b.ok("tree_load");
    std::map<std::int64_t, std::string> groups;
    for (const Json& g : tree["groups"]) groups[g["id"].get<std::int64_t>()] = g["name"].get<std::string>();
    std::vector<Json> hosts(tree["hosts"].begin(), tree["hosts"].end());
    std::sort(hosts.begin(), hosts.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    std::vector<std::string> out;
    for (const Json& h : hosts) {
        std::string group = h["group_id"].is_null() ? "-" : groups[h["group_id"].get<std::int64_t>()];
        out.push_back(h["label"].get<std::string>() + " " + h["hostname"].get<std::string>() + " " +
                      h["username"].get<std::string>() + " " + std::to_string(h["port"].get<int>()) + " " +
                      h["protocol"].get<std::string>() + " " + group);
    }
    return out;
}

Json report(const std::string& path, bool missing, int added, int skipped) {
    return Json{{"path", path}, {"missing", missing}, {"added", added}, {"skipped", skipped}, {"left_out", Json::array()}};
}

}  // namespace

TEST(PuttyImport, SessionBecomesHostAndASecondRunSkipsIt) {
    ImportHome h;
    h.write(".putty/sessions/web%20server", "HostName=alice@db1\nUserName=bob\nPortNumber=2222\n");
    auto b = h.bridge();
    std::string dir = h.path(".putty/sessions");
    EXPECT_EQ(b->ok("putty_import", {{"groupName", nullptr}}), report(dir, false, 1, 0));
    EXPECT_EQ(hosts_added(*b), std::vector<std::string>{"web server db1 alice 2222 ssh PuTTY"});
    EXPECT_EQ(b->stored("SELECT profile_json FROM host WHERE id = 1"), "{}");

    EXPECT_EQ(b->ok("putty_import"), report(dir, false, 0, 1));
    EXPECT_EQ(b->ok("tree_load")["groups"].size(), 1u);
    EXPECT_EQ(b->err("putty_import", {{"groupName", 5}}),
              "invalid args `groupName` for command `putty_import`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(hosts_added(*b).size(), 1u);
}

TEST(PuttyImport, NoSessionsFolderChangesNothing) {
    ImportHome h;
    auto b = h.bridge();
    EXPECT_EQ(b->ok("putty_import"), report(h.path(".putty/sessions"), true, 0, 0));
    // A file where the folder belongs is no folder of sessions either.
    h.write(".putty/sessions", "HostName=db1\n");
    EXPECT_EQ(b->ok("putty_import"), report(h.path(".putty/sessions"), true, 0, 0));
    EXPECT_EQ(b->ok("tree_load")["groups"], Json::array());

    // An existing folder without a usable session still leaves the group behind.
    fs::remove(h.home / ".putty/sessions");
    h.write(".putty/sessions/empty", "HostName=  \n");
    EXPECT_EQ(b->ok("putty_import"), report(h.path(".putty/sessions"), false, 0, 0));
    EXPECT_EQ(b->ok("tree_load")["groups"][0]["name"], "PuTTY");
}

TEST(PuttyImport, SessionFilesAsPuttyWritesThemAndAsTheyGoWrong) {
    ImportHome h;
    struct {
        const char* file;
        std::string content;
        const char* host;    // "label hostname user port protocol", or nullptr when the session is not imported
        const char* reason;  // why it is left out, or nullptr when it is imported or passed over in silence
    } cases[] = {
        {"a%40b", "HostName=a@b@db1\n", "a@b db1 a@b 22 ssh", nullptr},
        {"b-plain", "HostName=db1\n", "b-plain db1  22 ssh", nullptr},
        {"c-user", "UserName=  carol \nHostName= db2\t\n", "c-user db2 carol 22 ssh", nullptr},
        {"d100%zz", "HostName=db3\n", "d100%zz db3  22 ssh", nullptr},
        {"e-big-port", "HostName=db4\nPortNumber=70000\n", "e-big-port db4  22 ssh", nullptr},
        {"f-plus-port", "HostName=db5\nPortNumber= +2200 \n", "f-plus-port db5  2200 ssh", nullptr},
        {"g-neg-port", "HostName=db6\nPortNumber=-1\n", "g-neg-port db6  22 ssh", nullptr},
        // Each session keeps its own protocol, with that protocol's port when it names none.
        {"h-telnet", "Protocol=telnet\nHostName=db7\nPortNumber=2323\n", "h-telnet db7  2323 telnet", nullptr},
        {"h2-telnet-default-port", "Protocol=telnet\nHostName=db7b\n", "h2-telnet-default-port db7b  23 telnet", nullptr},
        {"h3-raw", "Protocol=raw\nHostName=db7c\nPortNumber=7000\n", "h3-raw db7c  7000 raw", nullptr},
        {"h4-raw-no-port", "Protocol=raw\nHostName=db7d\nPortNumber=x\n", nullptr, "the session names no port"},
        {"h5-serial", "Protocol=serial\nSerialLine=/dev/ttyUSB0\nSerialSpeed=9600\nHostName=\n", nullptr,
         "serial sessions are not imported \u2014 add the port `/dev/ttyUSB0` as a serial host"},
        {"h6-serial-no-line", "Protocol=serial\nHostName=db7e\n", nullptr,
         "serial sessions are not imported \u2014 add the port as a serial host"},
        {"h7-rlogin", "Protocol=rlogin\nHostName=db7f\n", nullptr, "the protocol `rlogin` is not one this program speaks"},
        {"h8-words-as-written", "protocol= SSH \nHostName=db7g\nProtocol=telnet\n", "h8-words-as-written db7g  22 ssh", nullptr},
        {"h9-empty-protocol", "Protocol=\nHostName=db7h\n", "h9-empty-protocol db7h  22 ssh", nullptr},
        {"i-case", "hostname=first\nHOSTNAME=second\nusername=u\n", "i-case first u 22 ssh", nullptr},
        {"j-crlf", "HostName=db8\r\nUserName=crlf\r\nPortNumber=2022\r\n", "j-crlf db8 crlf 2022 ssh", nullptr},
        // A control character in the name could never name one server in known_hosts: left out, with the reason.
        {"k-binary%FF", "HostName=db\xff\x01\nno equals sign here\n", nullptr, nullptr},
        {"l-long", std::string(300000, 'x') + "=y\nHostName=db9\n", "l-long db9  22 ssh", nullptr},
        {"m-empty", "HostName=\nUserName=nobody\n", nullptr, nullptr},
        {"n-no-host", "UserName=nobody\n", nullptr, nullptr},
        {"o-user-only", "HostName=alice@\n", nullptr, nullptr},
        {"p-oversized", "HostName=db10\n" + std::string(1 << 20, '#'), nullptr, nullptr},
        {"q-unterminated", "UserName=last\nHostName=db11", "q-unterminated db11 last 22 ssh", nullptr},
    };
    for (const auto& c : cases) h.write(".putty/sessions/" + std::string(c.file), c.content);
    // Not session files: a folder, a link to nothing, a FIFO (which must not hold the import).
    fs::create_directories(h.home / ".putty/sessions/r-folder");
    fs::create_symlink(h.home / "nowhere", h.home / ".putty/sessions/s-dangling");
    ASSERT_EQ(mkfifo(h.path(".putty/sessions/t-fifo").c_str(), 0600), 0);

    std::vector<std::string> expected;
    Json left_out = Json::array();
    for (const auto& c : cases) {
        if (c.host) expected.push_back(std::string(c.host) + " PuTTY");
        if (c.reason) left_out.push_back({{"entry", c.file}, {"reason", c.reason}});
    }
    // Names are looked at last, as the hosts join the tree.
    left_out.push_back({{"entry", "k-binary\xEF\xBF\xBD"},
                        {"reason", "the host name holds white space or a control character, which would "
                                   "match other servers in known_hosts \u2014 use the server's own name or address"}});
    auto b = h.bridge();
    Json r = b->ok("putty_import");
    EXPECT_EQ(r["added"], expected.size());
    EXPECT_EQ(hosts_added(*b), expected);  // in file-name order
    EXPECT_EQ(r["left_out"], left_out);
}

TEST(PuttyImport, StoredHostsOfAnyKindAndNestedGroupsAreReused) {
    ImportHome h;
    h.write(".putty/sessions/one", "HostName=db1\nUserName=root\nPortNumber=23\n");
    h.write(".putty/sessions/two", "HostName=db2\n");
    h.write(".putty/sessions/two-again", "HostName=db2\n");
    auto b = h.bridge();
    b->ok("group_add", {{"name", "outer"}});
    b->ok("group_add", {{"parentId", 1}, {"name", "PuTTY"}});
    b->ok("host_add", {{"draft", {{"label", "old"}, {"hostname", "db1"}, {"port", 23}, {"protocol", "telnet"},
                                  {"username", "root"}}}});

    // Equal sessions of one run are both added; the Telnet host with the same address counts.
    EXPECT_EQ(b->ok("putty_import"), report(h.path(".putty/sessions"), false, 2, 1));
    EXPECT_EQ(hosts_added(*b), (std::vector<std::string>{"old db1 root 23 telnet -", "two db2  22 ssh PuTTY",
                                                         "two-again db2  22 ssh PuTTY"}));
    EXPECT_EQ(b->ok("tree_load")["groups"].size(), 2u);

    EXPECT_EQ(b->ok("putty_import", {{"groupName", "Imported"}}), report(h.path(".putty/sessions"), false, 0, 3));
    EXPECT_EQ(b->ok("tree_load")["groups"][0]["name"], "Imported");
}

TEST(PuttyImport, LooksWherePuttyLooks) {
    ImportHome h;
    TempDir other;
    std::string pw_home = getpwuid(getuid())->pw_dir;
    struct {
        std::map<std::string, std::string> env;
        const char* make;  // a folder made first, under the test's home
        std::string path;
    } cases[] = {
        {{}, nullptr, h.path(".putty/sessions")},
        {{}, ".config/putty", h.path(".config/putty/sessions")},
        {{{"XDG_CONFIG_HOME", other.path().string()}}, ".config/putty", h.path(".putty/sessions")},
        {{{"XDG_CONFIG_HOME", h.path("xdg")}}, "xdg/putty", h.path("xdg/putty/sessions")},
        {{{"XDG_CONFIG_HOME", "xdg"}}, nullptr, h.path(".putty/sessions")},
        {{{"PUTTYDIR", other.path().string()}}, nullptr, (other / "sessions").string()},
        {{{"PUTTYDIR", "relative"}}, nullptr, h.path(".putty/sessions")},
        {{{"PUTTYDIR", ""}}, nullptr, h.path(".putty/sessions")},
        // Without a usable HOME the password database names the home; never the working directory.
        {{{"HOME", "relative"}}, nullptr, pw_home + (fs::exists(pw_home + "/.config/putty") ? "/.config/putty/sessions"
                                                                                              : "/.putty/sessions")},
    };
    for (auto& c : cases) {
        std::error_code ec;
        fs::remove_all(h.home / ".config", ec);
        if (c.make) fs::create_directories(h.home / c.make);
        auto b = h.bridge(c.env);
        EXPECT_EQ(b->ok("putty_import")["path"], c.path) << (c.env.empty() ? "" : c.env.begin()->first);
    }
}

TEST(PuttyImport, PuttysOwnToolReadsTheFixtureTheSameWay) {
    // No PuTTY tool on Debian writes session files (only the PuTTY window does), so the fixture is
    // written in PuTTY's format by hand; plink then shows that it reads it as we do.
    ImportHome h;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, never listening: refused
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    h.write(".putty/sessions/web%20server", "Protocol=ssh\nHostName=alice@127.0.0.1\nPortNumber=" + port + "\n");

    std::string cmd = "env -u PUTTYDIR -u XDG_CONFIG_HOME HOME='" + h.home.path().string() +
                      "' plink -v -batch -load 'web server' </dev/null 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    close(s);
    EXPECT_NE(out.find("Connecting to 127.0.0.1 port " + port), std::string::npos) << out;

    auto b = h.bridge();
    b->ok("putty_import");
    EXPECT_EQ(hosts_added(*b), std::vector<std::string>{"web server 127.0.0.1 alice " + port + " ssh PuTTY"});
}

TEST(PuttyImport, AFailurePartWayAddsNothing) {
    ImportHome h;
    h.write(".putty/sessions/a", "HostName=db1\n");
    h.write(".putty/sessions/b", "HostName=db2\n");
    auto b = h.bridge();
    b->ok("tree_load");  // the database file exists once the host answers
    b->open_db().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON host WHEN NEW.label = 'b'"
        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    EXPECT_EQ(b->err("putty_import"), "refused by the test");
    EXPECT_EQ(b->ok("tree_load")["groups"], Json::array());
    EXPECT_EQ(b->ok("tree_load")["hosts"], Json::array());
    b->open_db().exec("DROP TRIGGER refuse");
    EXPECT_EQ(b->ok("putty_import")["added"], 2);
}

TEST(SshConfigImport, HostEntriesBecomeHostsAndASecondRunSkipsThem) {
    ImportHome h;
    h.write(".ssh/config", "Host web\n  HostName 10.0.0.5\n  User deploy\n  Port 2222\nHost db\n");
    auto b = h.bridge();
    std::string path = h.path(".ssh/config");
    EXPECT_EQ(b->ok("ssh_config_import", {{"groupName", nullptr}}), report(path, false, 2, 0));
    EXPECT_EQ(hosts_added(*b), (std::vector<std::string>{"web 10.0.0.5 deploy 2222 ssh SSH config",
                                                         "db db  22 ssh SSH config"}));
    EXPECT_EQ(b->ok("ssh_config_import"), report(path, false, 0, 2));
    EXPECT_EQ(b->ok("tree_load")["groups"].size(), 1u);
}

TEST(SshConfigImport, LinesAsTheReaderTakesThem) {
    struct {
        const char* name;
        std::string config;
        std::vector<std::string> hosts;  // "label hostname user port"
    } cases[] = {
        {"wildcards open no entry",
         "Host web\nHostName h1\nHost *\nHostName ignored\nHost *.example.org\nUser ignored\nHost ?x\nPort 1\n",
         {"web h1  22"}},
        {"first plain word", "Host !old new\nHost a b\nHost !x *y\n", {"new new  22", "a a  22"}},
        {"keyword forms", "Host a\nHostName=h1\nHost b\nHostName = h2\nHost c\nHOSTNAME h3\nHost d\n\tHostName\th4\t\n",
         {"a h1  22", "b h2  22", "c h3  22", "d h4  22"}},
        {"ports", "Host a\nPort 70000\nHost b\nPort 2200\nPort ssh\nHost c\nPort +2201\nPort -1\n",
         {"a a  22", "b b  2200", "c c  2201"}},
        {"comments", "# top\nHost a # trailing\nHostName h1 # the main box\nUser u#ser\n#Port 99\n", {"a h1 u 22"}},
        {"first entry of a name wins", "Host a\nHostName first\nHost a\nHostName second\n", {"a first  22"}},
        {"later lines replace earlier", "Host a\nUser one\nUser two three\n", {"a a two 22"}},
        // A Match block holds for other hosts: it closes the entry above it and its lines set nothing.
        {"match closes the entry", "Host a\nUser first\nMatch host x\nUser u\nPort 2\nHostName h\nHost b\nUser v\n",
         {"a a first 22", "b b v 22"}},
        {"match forms", "Host a\nMatch\nUser u\nHost b\nMATCH=all\nPort 3\nHost c\n\tmatch exec \"true\"\nUser w\n",
         {"a a  22", "b b  22", "c c  22"}},
        {"lines that do not parse", "Host\nHost a\nUser\n=x\nHostName\n  \nUser u\n", {"a a u 22"}},
        {"crlf and unicode blanks", "Host a\r\nHostName\xC2\xA0h1\xE2\x80\x83\r\nUser\tu\xE3\x80\x80\r\n", {"a a u 22"}},
        {"very long line", std::string(4 << 20, 'x') + "\nHost a\nHostName " + std::string(100000, 'h') + "\n",
         {"a " + std::string(100000, 'h') + "  22"}},
        {"nothing usable", "Port 22\nUser nobody\n", {}},
    };
    for (const auto& c : cases) {
        ImportHome h;
        h.write(".ssh/config", c.config);
        auto b = h.bridge();
        Json r = b->ok("ssh_config_import");
        EXPECT_EQ(r["added"], c.hosts.size()) << c.name;
        std::vector<std::string> expected;
        for (const std::string& e : c.hosts) expected.push_back(e + " ssh SSH config");
        EXPECT_EQ(hosts_added(*b), expected) << c.name;
    }
}

// A name that known_hosts would read as several servers (or any) never becomes a host: both
// importers leave it out and say why, and the host dialog's commands refuse it.
TEST(SshConfigImport, NamesThatWouldMatchOtherServersAreLeftOutWithTheReason) {
    const std::string tail = ", which would match other servers in known_hosts \u2014 use the server's own name or address";
    ImportHome h;
    h.write(".ssh/config", "Host bank\n  HostName decoy,bank\nHost star\n  HostName *\nHost fine\n  HostName good.example\n"
                           "Host v6\n  HostName [::1]\n");
    h.write(".putty/sessions/trap", "HostName=bank?\n");
    auto b = h.bridge();
    Json r = b->ok("ssh_config_import");
    EXPECT_EQ(r["added"], 2);
    EXPECT_EQ(r["left_out"], Json::array({{{"entry", "bank"}, {"reason", "the host name `decoy,bank` holds `,`" + tail}},
                                          {{"entry", "star"}, {"reason", "the host name `*` holds `*`" + tail}}}));
    Json p = b->ok("putty_import");
    EXPECT_EQ(p["left_out"], Json::array({{{"entry", "trap"}, {"reason", "the host name `bank?` holds `?`" + tail}}}));
    EXPECT_EQ(hosts_added(*b), (std::vector<std::string>{"fine good.example  22 ssh SSH config", "v6 [::1]  22 ssh SSH config"}));

    for (const char* name : {"decoy,bank", "*", "a b", "[x]", "h\x1b[2J"}) {
        Json draft = {{"label", "l"}, {"hostname", name}, {"port", 22}, {"protocol", "ssh"}, {"username", ""}};
        EXPECT_NE(b->err("host_add", {{"draft", draft}}).find("which would match other servers in known_hosts"),
                  std::string::npos) << name;
        EXPECT_NE(b->err("host_update", {{"id", 1}, {"draft", draft}}).find("which would match other servers"),
                  std::string::npos) << name;
    }
    EXPECT_EQ(hosts_added(*b).size(), 2u);
}

// A host name holding a bidirectional control shows as another name ("bank" U+202E "moc.live" reads
// "bankevil.com"): both importers leave it out and say why, and the host dialog's commands refuse
// it, whatever the protocol.
TEST(SshConfigImport, NamesWithBidirectionalControlsAreLeftOutWithTheReason) {
    auto reason = [](const char* code) {
        return "the host name holds the bidirectional control " + std::string(code) +
               ", which shows it as another name \u2014 type the name without it";
    };
    ImportHome h;
    h.write(".ssh/config", "Host flip\n  HostName bank\u202Emoc.live\nHost iso\n  HostName a\u2066b\nHost fine\n  HostName good.example\n");
    h.write(".putty/sessions/trap", "HostName=x\u2069y.example\n");
    auto b = h.bridge();
    Json r = b->ok("ssh_config_import");
    EXPECT_EQ(r["added"], 1);
    EXPECT_EQ(r["left_out"], Json::array({{{"entry", "flip"}, {"reason", reason("U+202E")}},
                                          {{"entry", "iso"}, {"reason", reason("U+2066")}}}));
    Json p = b->ok("putty_import");
    EXPECT_EQ(p["left_out"], Json::array({{{"entry", "trap"}, {"reason", reason("U+2069")}}}));

    struct Case {
        const char* name;
        const char* code;
    };
    // Every bidirectional control: the marks, the embeddings and overrides, the isolates.
    const Case every_control[] = {
        {"a\u061Cb", "U+061C"}, {"\u200Ex", "U+200E"}, {"x\u200F", "U+200F"}, {"a\u202Ab", "U+202A"},
        {"a\u202Bb", "U+202B"}, {"a\u202Cb", "U+202C"}, {"\u202Dx", "U+202D"}, {"bank\u202Emoc.live", "U+202E"},
        {"a\u2066b", "U+2066"}, {"x\u2067", "U+2067"}, {"e\u2068f", "U+2068"}, {"a\u2069b", "U+2069"},
    };
    for (Case c : every_control)
        for (const char* protocol : {"ssh", "telnet", "raw"}) {
            Json draft = {{"label", "l"}, {"hostname", c.name}, {"port", 22}, {"protocol", protocol}, {"username", ""}};
            EXPECT_EQ(b->err("host_add", {{"draft", draft}}), reason(c.code)) << protocol;
            EXPECT_EQ(b->err("host_update", {{"id", 1}, {"draft", draft}}), reason(c.code)) << protocol;
        }
    // Right-to-left letters are a name's own: a Hebrew name stays.
    Json draft = {{"label", "l"}, {"hostname", "\u05D0.example"}, {"port", 23}, {"protocol", "telnet"}, {"username", ""}};
    b->ok("host_add", {{"draft", draft}});
    EXPECT_EQ(hosts_added(*b), (std::vector<std::string>{"fine good.example  22 ssh SSH config", "l \u05D0.example  23 telnet -"}));
}

TEST(SshConfigImport, IncludesInOrderOnceEachAndNoDeeperThanEightLevels) {
    ImportHome h;
    h.write(".ssh/config",
            "Include conf.d/host*\n"
            "Include extra.conf missing.conf ~/elsewhere/home.conf " + h.path("abs.conf") + "\n"
            "Include config\n"  // itself
            "Include loop-a\n"
            "Include level1\n"
            "Include bad/*\n"
            "Host top\nHost dup\nHostName from-top\n");
    h.write(".ssh/conf.d/host-b", "Host b\n");
    h.write(".ssh/conf.d/host-a", "Host a\nInclude conf.d/host-b\n");
    h.write(".ssh/conf.d/other", "Host other\n");
    fs::create_directories(h.home / ".ssh/conf.d/host-folder");
    h.write(".ssh/extra.conf", "Host extra\nHost dup\nHostName from-extra\n");
    h.write("elsewhere/home.conf", "Host home\n");
    h.write("abs.conf", "Host abs\n");
    h.write(".ssh/loop-a", "Host loop-a\nInclude loop-b\n");
    h.write(".ssh/loop-b", "Host loop-b\nInclude loop-a\nInclude ./loop-a\nInclude config\n");
    for (int i = 1; i <= 9; ++i)
        h.write(".ssh/level" + std::to_string(i),
                "Host level" + std::to_string(i) + "\nInclude level" + std::to_string(i + 1) + "\n");
    // Included files that cannot be used are left out: not UTF-8, a FIFO, too large.
    h.write(".ssh/bad/1-latin1", "Host caf\xe9\n");
    ASSERT_EQ(mkfifo(h.path(".ssh/bad/2-fifo").c_str(), 0600), 0);
    h.write(".ssh/bad/3-huge", "Host huge\n");
    fs::resize_file(h.home / ".ssh/bad/3-huge", 17u << 20);
    h.write(".ssh/bad/4-fine", "Host fine\n");

    auto b = h.bridge();
    b->ok("ssh_config_import");
    std::vector<std::string> labels;
    for (const std::string& s : hosts_added(*b)) labels.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(labels, (std::vector<std::string>{"top", "dup", "a", "b", "extra", "home", "abs", "loop-a", "loop-b",
                                                "level1", "level2", "level3", "level4", "level5", "level6", "level7",
                                                "level8", "fine"}));
    EXPECT_EQ(hosts_added(*b)[1], "dup from-top  22 ssh SSH config");
}

// OpenSSH's own client reads the same file to the same user, port and host name for each entry:
// the lines of a Match block that does not match are not the entry's above it.
TEST(SshConfigImport, EntriesReadAsOpenSshReadsThem) {
    ImportHome h;
    const std::string config = "Host a\n  HostName h1\nMatch host nomatch\n  User u\n  Port 2\nHost b\n  User v\n  Port 2200\n";
    h.write(".ssh/config", config);
    auto b = h.bridge();
    b->ok("ssh_config_import");
    std::string local_user = getpwuid(getuid())->pw_name;
    std::vector<std::string> ours, openssh;
    Json tree = b->ok("tree_load");
    for (const Json& host : tree["hosts"]) {
        std::string label = host["label"].get<std::string>(), user = host["username"].get<std::string>();
        // No user name: the local one, for us as for ssh.
        ours.push_back(label + " " + host["hostname"].get<std::string>() + " " + (user.empty() ? local_user : user) +
                       " " + std::to_string(host["port"].get<int>()));

        test::Ran ssh = test::run("ssh -G -F '" + h.path(".ssh/config") + "' " + label + " </dev/null");
        ASSERT_EQ(ssh.status, 0) << ssh.out;
        std::map<std::string, std::string> seen;
        std::istringstream lines(ssh.out);
        for (std::string line; std::getline(lines, line);) seen[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
        openssh.push_back(label + " " + seen["hostname"] + " " + seen["user"] + " " + seen["port"]);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"a h1 " + local_user + " 22", "b b v 2200"}));
    EXPECT_EQ(ours, openssh);
}

// Include words as OpenSSH expands them: glob(3) patterns anywhere in the word, "~/" for the home
// directory, and a relative word read in ~/.ssh whichever file holds it; matches in byte order.
TEST(SshConfigImport, IncludeWordsAreExpandedAsOpenSshDoes) {
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // below the home directory
        std::string include;                                      // the words after "Include"
        std::vector<std::string> labels;
    } cases[] = {
        {"a pattern inside the name",
         {{".ssh/conf.d/b.conf", "Host gb\n"}, {".ssh/conf.d/a.conf", "Host ga\n"}, {".ssh/conf.d/c.txt", "Host gc\n"}},
         "conf.d/*.conf",
         {"ga", "gb"}},
        {"question mark and brackets",
         {{".ssh/x1", "Host x1\n"}, {".ssh/x2", "Host x2\n"}, {".ssh/x3", "Host x3\n"}, {".ssh/x10", "Host x10\n"}},
         "x[13] x?0",
         {"x1", "x3", "x10"}},
        {"a pattern in a folder name",
         {{".ssh/d2/h", "Host d2\n"}, {".ssh/d1/h", "Host d1\n"}, {".ssh/e1/h", "Host e1\n"}},
         "d*/h",
         {"d1", "d2"}},
        {"relative to ~/.ssh, also from an included file",
         {{".ssh/conf.d/sub.conf", "Host sub\nInclude inner\n"},
          {".ssh/inner", "Host inner-ssh\n"},
          {".ssh/conf.d/inner", "Host inner-beside\n"}},
         "conf.d/sub.conf",
         {"sub", "inner-ssh"}},
        {"the home directory",
         {{"elsewhere/1.conf", "Host home1\n"}, {"elsewhere/2.conf", "Host home2\n"}, {".ssh/~/x.conf", "Host tilde\n"}},
         "~/elsewhere/*.conf ~ ~/x.conf ~nosuchuser-vrlq/x.conf",
         {"home1", "home2"}},
        {"byte order, not the locale's",
         {{".ssh/o/b", "Host lower\n"}, {".ssh/o/_", "Host underscore\n"}, {".ssh/o/B", "Host upper\n"}},
         "o/*",
         {"upper", "underscore", "lower"}},
        {"no match, folders and escapes", {{".ssh/f/g", "Host g\n"}, {".ssh/s*", "Host star\n"}}, "nothing* f s\\*", {"star"}},
    };
    for (const auto& c : cases) {
        ImportHome h;
        for (const auto& [rel, content] : c.files) h.write(rel, content);
        h.write(".ssh/config", "Host top\nInclude " + c.include + "\n");
        auto b = h.bridge();
        b->ok("ssh_config_import");
        std::vector<std::string> labels;
        for (const std::string& s : hosts_added(*b)) labels.push_back(s.substr(0, s.find(' ')));
        std::vector<std::string> expected{"top"};
        expected.insert(expected.end(), c.labels.begin(), c.labels.end());
        EXPECT_EQ(labels, expected) << c.name;
    }

    // An absolute pattern.
    ImportHome h;
    h.write("abs/one.conf", "Host abs1\n");
    h.write("abs/two.conf", "Host abs2\n");
    h.write(".ssh/config", "Include " + h.path("abs") + "/*.conf\n");
    auto b = h.bridge();
    b->ok("ssh_config_import");
    EXPECT_EQ(hosts_added(*b), (std::vector<std::string>{"abs1 abs1  22 ssh SSH config", "abs2 abs2  22 ssh SSH config"}));

    // A home directory whose name holds pattern characters is taken as it is.
    ImportHome odd;
    std::string home = "h[1]*?\\";
    odd.write(home + "/.ssh/config", "Include inc ~/x.conf\n");
    odd.write(home + "/.ssh/inc", "Host inc\n");
    odd.write(home + "/x.conf", "Host x\n");
    odd.write("h1/.ssh/inc", "Host wrong\n");
    auto ob = odd.bridge({{"HOME", odd.path(home)}});
    ob->ok("ssh_config_import");
    EXPECT_EQ(hosts_added(*ob), (std::vector<std::string>{"inc inc  22 ssh SSH config", "x x  22 ssh SSH config"}));
}

TEST(SshConfigImport, ATopFileThatCannotBeUsed) {
    ImportHome h;
    auto b = h.bridge();
    std::string path = h.path(".ssh/config");
    // Missing, a folder or a FIFO where the file belongs: nothing there to read, nothing changed.
    EXPECT_EQ(b->ok("ssh_config_import"), report(path, true, 0, 0));
    fs::create_directories(h.home / ".ssh/config");
    EXPECT_EQ(b->ok("ssh_config_import"), report(path, true, 0, 0));
    fs::remove(h.home / ".ssh/config");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(b->ok("ssh_config_import"), report(path, true, 0, 0));
    fs::remove(h.home / ".ssh/config");

    // Text that is not UTF-8 or a file far larger than any configuration: the reason, nothing changed.
    h.write(".ssh/config", "Host caf\xe9\n");
    EXPECT_EQ(b->err("ssh_config_import"), "cannot read `" + path + "`: the file is not UTF-8 text");
    fs::resize_file(path, 17u << 20);
    EXPECT_EQ(b->err("ssh_config_import"), "cannot read `" + path + "`: larger than 16 MiB");
    EXPECT_EQ(b->ok("tree_load")["groups"], Json::array());

    // A home whose name is not UTF-8 is shown with replacement characters.
    TempDir odd;
    fs::path odd_home = odd / "h\xff";
    fs::create_directories(odd_home / ".ssh");
    std::ofstream(odd_home / ".ssh/config") << "Host odd\n";
    auto ob = h.bridge({{"HOME", odd_home.string()}});
    EXPECT_EQ(ob->ok("ssh_config_import"), report((odd / "h\xEF\xBF\xBD/.ssh/config").string(), false, 1, 0));
}

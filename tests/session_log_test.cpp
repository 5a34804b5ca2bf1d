// Session logs: the three file formats against fixtures, the printable filter's edges, the file
// name, and separate files for sessions that start in the same second.
#include "core/json.h"
#include "proto/session_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace vrlq;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Colour, a title sequence, BEL, a euro sign split across two chunks and a charset switch.
const std::vector<std::string> kChunks = {"\x1b[31", "mred\x1b[0m\r\n", "\x1b]0;title\x07tab\there\x07\r\n", "ok \xe2\x82",
                                          "\xac end\x1b(B\r\n"};

fs::path write_log(const fs::path& dir, LogMode mode) {
    auto log = SessionLog::open(dir, mode, "db1", 80, 24);
    for (auto& c : kChunks) log.write(bytes(c));
    return log.path();
}

std::string printable(std::initializer_list<std::string_view> chunks) {
    PrintableFilter f;
    std::string out;
    for (auto c : chunks) out += f.feed(bytes(c));
    return out;
}

}  // namespace

TEST(SessionLog, TextAndRawFormatsMatchTheirFixtures) {
    for (auto [mode, fixture] : {std::pair{LogMode::Printable, "printable.log"}, std::pair{LogMode::All, "all.log"}}) {
        test::TempDir dir;
        auto path = write_log(dir.path(), mode);
        EXPECT_EQ(path.extension(), ".log");
        EXPECT_EQ(slurp(path), slurp(fs::path(VRLQ_FIXTURES) / fixture)) << fixture;
    }
}

TEST(SessionLog, RecordingMatchesItsFixtureAndPlaysInAsciinema) {
    test::TempDir dir;
    auto path = write_log(dir.path(), LogMode::Asciicast);
    std::smatch m;
    std::string name = path.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(db1-(\d+)\.cast)"))) << name;
    // Times vary from run to run: each must have six decimals, then it is replaced for the comparison.
    std::string got = std::regex_replace(slurp(path), std::regex(R"(^\[\d+\.\d{6}, )", std::regex::multiline), "[T, ");
    std::string want = std::regex_replace(slurp(fs::path(VRLQ_FIXTURES) / "recording.cast"), std::regex("SECONDS"),
                                          m[1].str());
    EXPECT_EQ(got, want);

    // asciinema wants a terminal of its own: `script` gives it one.
    std::string cmd = "script -qec \"asciinema cat '" + path.string() + "'\" /dev/null < /dev/null > '" +
                      (dir.path() / "played").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir.path() / "played");
    EXPECT_NE(slurp(dir.path() / "played").find("red"), std::string::npos);
}

TEST(SessionLog, PrintableFilterEdges) {
    EXPECT_EQ(printable({"\x1b[31mred\x1b[0m"}), "red");
    EXPECT_EQ(printable({"\x1b[3", "1mred\x1b[0m"}), "red");
    EXPECT_EQ(printable({"a\x1b]0;title\x07" "b\x1b]0;title\x1b\\c"}), "abc");
    EXPECT_EQ(printable({"\x07\t\n\r\x7f\x01"}), "\t\n\r");
    EXPECT_EQ(printable({"\x1b[1m\x1b[0m"}), "");
    // A control sequence that never ends gives up at its 129th byte after ESC.
    std::string params(200, '1');
    EXPECT_EQ(printable({"\x1b[" + params}), std::string(200 - 128, '1'));
    EXPECT_EQ(printable({"\x1b(B"}), "B");
}

TEST(SessionLog, NamesAndJsonText) {
    EXPECT_EQ(log_file_name("fe80::1", 7), "fe80__1-7.log");
    EXPECT_EQ(log_file_name("wsl:Ubuntu", 0), "wsl_Ubuntu-0.log");
    EXPECT_EQ(log_file_name("h\xc3\xa9.x-y", 5), "h_.x-y-5.log");
    EXPECT_EQ(json_string("a\"\\\t\n\r\x1b\x08\x0c\x01\x1f\x7f\xc3\xa9"),
              "\"a\\\"\\\\\\t\\n\\r\\u001b\\u0008\\u000c\\u0001\\u001f\x7f\xc3\xa9\"");
    EXPECT_EQ(log_mode_from_word("Printable"), std::nullopt);
    EXPECT_EQ(log_mode_from_word("ssh-packets"), std::nullopt);
    EXPECT_EQ(log_mode_from_word("recording"), LogMode::Asciicast);
}

TEST(SessionLog, SessionsStartingInTheSameSecondGetTheirOwnFiles) {
    test::TempDir dir;
    auto first = SessionLog::open(dir.path() / "logs", LogMode::Asciicast, "db1", 80, 24);
    auto second = SessionLog::open(dir.path() / "logs", LogMode::Asciicast, "db1", 80, 24);
    auto third = SessionLog::open(dir.path() / "logs", LogMode::Asciicast, "db1", 80, 24);
    EXPECT_NE(first.path(), second.path());
    if (first.path().stem().string() + "-2.cast" == second.path().filename().string()) {
        EXPECT_EQ(third.path().filename().string(), first.path().stem().string() + "-3.cast");
    }
    // Each file holds exactly one header.
    for (auto* log : {&first, &second, &third}) EXPECT_EQ(slurp(log->path()).find("{\"version\""), 0u);
}

// Logs hold whatever was on screen: the user's alone, whatever the umask. A folder that exists
// already keeps its mode.
TEST(SessionLog, FilesAndFoldersAreTheUsersAlone) {
    test::TempDir dir;
    mode_t old_mask = umask(022);
    auto created = SessionLog::open(dir.path() / "data/logs", LogMode::All, "db1", 80, 24);
    fs::create_directory(dir.path() / "shared");
    fs::permissions(dir.path() / "shared", fs::perms(0755));
    auto existing = SessionLog::open(dir.path() / "shared", LogMode::Printable, "db1", 80, 24);
    umask(old_mask);
    auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions()); };
    EXPECT_EQ(mode(dir.path() / "data"), 0700);
    EXPECT_EQ(mode(dir.path() / "data/logs"), 0700);
    EXPECT_EQ(mode(created.path()), 0600);
    EXPECT_EQ(mode(dir.path() / "shared"), 0755);
    EXPECT_EQ(mode(existing.path()), 0600);
}

TEST(SessionLog, RecordingReplacesInvalidUtf8LikeALossyDecoder) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string chunk, text;
    } cases[] = {
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xf0\x9f\x98" "b", r + "b"},        // a character cut off by another: one replacement
        {"\xe0\x80\x80", r + r + r},         // an overlong form: each byte on its own
        {"\xed\xa0\x80" "a", r + r + r + "a"},  // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80\xff", r + r},
    };
    test::TempDir dir;
    auto log = SessionLog::open(dir.path(), LogMode::Asciicast, "h", 80, 24);
    for (auto& c : cases) log.write(bytes(c.chunk));
    std::istringstream lines(slurp(log.path()));
    std::string line;
    std::getline(lines, line);  // the header
    for (auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.substr(line.find(", \"o\", ") + 7), json_string(c.text) + "]") << json_string(c.chunk);
    }
}

// A character split between two chunks is written whole with the second, wherever the cut falls;
// asciinema plays the recording without a replacement character.
TEST(SessionLog, RecordingKeepsACharacterSplitBetweenChunksWhole) {
    const std::string text = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xc3\xa4 \xf0\x9f\x98\x80!";  // 日本語ä 😀!
    test::TempDir dir;
    fs::path path;
    {
        auto log = SessionLog::open(dir.path(), LogMode::Asciicast, "h", 80, 24);
        path = log.path();
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            log.write(bytes(std::string_view(text).substr(0, cut)));
            log.write(bytes(std::string_view(text).substr(cut)));
        }
        for (char c : text) log.write(bytes(std::string_view(&c, 1)));  // a byte at a time
    }
    std::istringstream lines(slurp(path));
    std::string line, played;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::optional<Json> event = parse_json(line);
        ASSERT_TRUE(event && event->is_array() && event->size() == 3) << line;
        EXPECT_NE((*event)[2].get<std::string>(), "") << "no empty events";
        played += (*event)[2].get<std::string>();
    }
    std::string all;
    for (std::size_t n = 0; n <= text.size() + 1; ++n) all += text;
    EXPECT_EQ(played, all);

    std::string cmd = "script -qec \"asciinema cat '" + path.string() + "'\" /dev/null < /dev/null > '" +
                      (dir.path() / "played").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir.path() / "played");
    std::string shown = slurp(dir.path() / "played");
    EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos) << shown;
    EXPECT_NE(shown.find(text + text + text), std::string::npos) << shown;
}

// A session that ends inside a character: its bytes are written as one replacement character.
TEST(SessionLog, RecordingEndingInsideACharacterWritesAReplacement) {
    test::TempDir dir;
    fs::path path;
    {
        auto log = SessionLog::open(dir.path(), LogMode::Asciicast, "h", 80, 24);
        path = log.path();
        log.write(bytes("ok \xe2\x82"));
    }
    std::string text = slurp(path);
    std::vector<std::string> events;
    std::istringstream lines(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) events.push_back(parse_json(line).value()[2].get<std::string>());
    EXPECT_EQ(events, (std::vector<std::string>{"ok ", "\xef\xbf\xbd"}));
}

TEST(SessionLog, AFailedWriteClosesTheLogWithOneSentenceAndARecordingKeepsOnlyWholeLines) {
    // A child process with a small file-size limit: the log's writes fail part-way as on a full disk.
    test::TempDir dir;
    constexpr rlim_t kLimit = 4000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto log = SessionLog::open(dir.path(), LogMode::Asciicast, "db1", 80, 24);
        std::string chunk(700, 'x');
        int failures = 0;
        for (int i = 0; i < 20; ++i)
            if (std::optional<std::string> failure = log.write(bytes(chunk))) {
                ++failures;
                if (*failure != "logging stopped: cannot write `" + log.path().string() + "`: File too large (os error 27)")
                    _exit(2);
            }
        _exit(failures == 1 && !log.is_open() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The header and five whole event lines; the sixth, cut short, was taken back.
    fs::path cast = fs::directory_iterator(dir.path())->path();
    std::string text = slurp(cast);
    ASSERT_LE(text.size(), kLimit);
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(parse_json(line).has_value()) << line;
    EXPECT_EQ(count, 6);
    EXPECT_EQ(text.back(), '\n');
}

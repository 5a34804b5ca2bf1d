// The real window with a test page in place of the program's page. The page reports through five
// extra commands: test_report prints {"result": …} as one "REPORT <json>" line on standard output,
// test_echo answers its `value` as the back end read it, test_emit sends an event, test_arguments
// answers the program's arguments, and test_flood sends `total` bytes over a channel in
// `chunk`-sized messages: a known byte pattern, or with `text` set, coloured listing lines as a
// terminal shows.
#include "shell/asset_table.h"
#include "shell/window.h"

#include <asio/awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// A file system that no longer answers, as a dead network mount: looking at any path under
// kDeadMount waits for ever. This program's own definition of stat() takes the place of the C
// library's for every caller in the process (the file dialogs' look at their default path).
constexpr const char* kDeadMount = "/vrlq-dead-mount/";

extern "C" int stat(const char* path, struct stat* out) {
    if (std::strncmp(path, kDeadMount, std::strlen(kDeadMount)) == 0)
        for (;;) pause();
    return fstatat(AT_FDCWD, path, out, 0);
}

namespace vrlq::assets {
const AssetTable& VRLQ_PAGE_TABLE();
}

namespace {

using vrlq::Args;
using vrlq::Json;

Json test_report(Args& a) {
    Json line = a.opt_json("result").value_or(Json());
    std::printf("REPORT %s\n", line.dump().c_str());
    std::fflush(stdout);
    return nullptr;
}

Json arguments = Json::array();  // the program's own, set once before the window starts
Json test_arguments(Args&) { return arguments; }

Json test_echo(Args& a) { return a.opt_json("value").value_or(Json()); }

Json test_emit(Args& a) {
    std::string event = a.text("event");
    a.app().host().emit(event, a.opt_json("payload").value_or(Json()));
    return nullptr;
}

// The byte at offset i of a flood; the page checks every byte against the same rule.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7) ^ (i >> 11)); }

std::string listing_text(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "drwxr-xr-x  2 user group   4096 Dec 14 14:28 \x1b[01;34mdirectory-" + std::to_string(i) +
                "\x1b[0m\r\n-rw-r--r--  1 user group 123456 Dec 14 14:28 notes-" + std::to_string(i) + ".txt\r\n";
    return text;
}

asio::awaitable<Json> test_flood(Args& a) {
    auto channel = a.channel("channel");
    std::uint64_t total = a.uinteger("total");
    std::uint64_t chunk = a.opt_json("chunk").value_or(Json(64 * 1024)).get<std::uint64_t>();
    bool text = a.opt_json("text").value_or(Json(false)).get<bool>();
    std::string listing = text ? listing_text(1 << 20) : std::string();
    for (std::uint64_t at = 0; at < total;) {
        std::uint64_t n = std::min(chunk, total - at);
        std::vector<std::uint8_t> bytes(n);
        if (text) {
            for (std::uint64_t k = 0; k < n;) {  // copied in runs, so the sender is never the bottleneck
                std::uint64_t from = (at + k) % listing.size(), run = std::min(n - k, listing.size() - from);
                std::memcpy(bytes.data() + k, listing.data() + from, run);
                k += run;
            }
        } else {
            for (std::uint64_t k = 0; k < n; ++k) bytes[k] = pattern(at + k);
        }
        channel.send(std::move(bytes));
        at += n;
    }
    co_return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    vrlq::CommandTable commands = vrlq::all_commands();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    commands.add_sync("test_arguments", test_arguments);
    commands.add_sync("test_report", test_report);
    commands.add_sync("test_echo", test_echo);
    commands.add_sync("test_emit", test_emit);
    commands.add_async("test_flood", test_flood);
    vrlq::shell::run({
        .assets =
            [](std::string_view path) {
                auto r = vrlq::assets::serve(vrlq::assets::VRLQ_PAGE_TABLE(), path);
                // The sandboxed frame has an origin of its own, which 'self' does not name.
                if (r.path == "/frame.html") r.csp = "default-src 'none'; script-src vrlq:";
                return r;
            },
        .commands = std::move(commands),
        .show_page_console = true,
    });
}

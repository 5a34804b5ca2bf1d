// The real window as a user feels it, on the virtual display bench/run starts, each figure beside a
// reference measured in the same run, as the median of rounds with their spread (bench/figure.h):
//  1. start-up: launch until the page is drawn and until the first local-shell tab runs, against a
//     minimal WebKitGTK window of ours showing an empty page, started the same way (launches that
//     take turns; the ratio within each round);
//  2. memory: the whole program (back end plus web processes, proportional set size) idle with one
//     tab, against the empty window, in the same rounds, and by process (main, web, network); the
//     same again once the script engine's helper threads have ended (they hold a few MiB for 10 s
//     after their last work); then, in each of those rounds, the growth per extra tab once 10 more
//     are open and idle, read both ways too;
//  3. terminal output end to end: a shell in a tab printing a 50 MB listing into the page, five
//     times (the shell times itself; what it prints is held back by the page's acknowledgements, so
//     its end is at most the flow-control window before the page's), in MB/s, each flood against a
//     round of xterm.js alone in the same engine that follows it (the channel benchmark's page),
//     with the frames that round drew;
//     after each flood, the main process's anonymous memory against before the first, once it has
//     settled;
//  4. Ctrl+C under `yes` in a tab, five times: time from C going down (Ctrl held before it) until the
//     prompt (marked by a colour of its own) is drawn.
// A figure that could not be taken says why instead of a number.
// Each run is made with WebKit's compositing on (WEBKIT_DISABLE_COMPOSITING_MODE=0) and off (=1, the program's default).
// With "output", only 3 and 4 are measured; with "start", only 1 and 2; either with compositing off
// unless "on" follows (for trying one change at a time).
// With "terminals", ours beside xterm, alacritty and kitty instead (measure_terminals), in both modes
// or in the one named, with all four terminals or those named.
//   window_bench <vorlantique> <empty-window> <channel-bench> [output|start [on]]
//   window_bench <vorlantique> <empty-window> <channel-bench> terminals [on|off [ours|xterm|alacritty|kitty...]]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "bench/figure.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vrlq::bench::print_figure;
using vrlq::bench::Rounds;

namespace {

constexpr auto kGuard = 60s;
constexpr int kTabs = 10;
constexpr int kStartRounds = 5;
constexpr std::size_t kListingBytes = 50'000'000;
// Where the sidebar's first local shell is, in the window (the page's layout is fixed there).
constexpr int kShellX = 80, kShellY = 172;
// A hand presses Ctrl before C. Pressed together, Ctrl's own key-down went through the page first,
// busy with the flood (the engine hands the page one key at a time), and C waited behind it: 15 to
// 40 ms of each round that nobody pressing Ctrl first waits for. The figure starts as C goes down.
constexpr auto kCtrlHeld = 50ms;
// The empty page's background: #2a5db0.
constexpr std::uint32_t kEmptyPageColour = 0x2a5db0;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class Pred>
bool wait_until(Pred pred, Clock::duration limit = kGuard, Clock::duration step = 5ms) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return false;
}

void run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;  // what the tool prints is not the benchmark's
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int failed = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (failed == 0) waitpid(pid, nullptr, 0);
}

// pid → (parent, name) of every live process.
std::map<pid_t, std::pair<pid_t, std::string>> processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string stat = read_file(e.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (state != 'Z') all[std::atoi(stat.c_str())] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    return all;
}

std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    auto all = processes();
    std::vector<std::pair<pid_t, std::string>> found;
    for (auto& [p, info] : all)
        for (pid_t up = info.first; up > 1; up = all.count(up) ? all[up].first : 0)
            if (up == root) {
                found.emplace_back(p, info.second);
                break;
            }
    return found;
}

int count_named(pid_t root, const std::string& name) {
    int n = 0;
    for (auto& [p, comm] : descendants(root)) n += comm == name;
    return n;
}

// A "Field:  N kB" line of a file under /proc/<pid>, in MiB (0 when the file has no such line).
double proc_field_mib(pid_t pid, const std::string& file, std::string_view field) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field)) return std::atof(line.c_str() + field.size()) / 1024.0;
    return 0;
}

double pss_mib(pid_t pid) { return proc_field_mib(pid, "smaps_rollup", "Pss:"); }

// The program itself and its web processes; the shells it runs are not the program.
double program_pss_mib(pid_t pid) {
    double total = pss_mib(pid);
    for (auto& [p, name] : descendants(pid))
        if (name.starts_with("WebKit")) total += pss_mib(p);
    return total;
}

// What the processes of the program take idle, by role (main, web, network), in MiB.
struct ProcessMemory {
    double pss = 0;
    double anonymous = 0;  // proportional too; unlike the file pages, shared with no other program on the machine
};
constexpr const char* kProcessRoles[] = {"main", "web", "network"};

// Whether the script engine's helper threads in the web processes have ended: its compilers and
// its collector with its marking helpers each end 10 s after their last work, and what they held
// (their stacks and allocation caches, the compilers' working memory) goes with them.
bool engine_helpers_ended(pid_t pid) {
    for (auto& [p, name] : descendants(pid)) {
        if (!name.starts_with("WebKitWeb")) continue;
        std::error_code gone;  // a process that ended meanwhile has no threads to look at
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", gone)) {
            std::string thread = read_file(task.path() / "comm");
            for (const char* helper : {"JITWorker", "HeapHelper", "Collector"})
                if (thread.find(helper) != std::string::npos) return false;
        }
    }
    return true;
}

// The program's memory once idle for good: after its engine's helper threads have ended (at most
// 30 s; nothing when they had not by then).
std::optional<double> settled_program_pss_mib(pid_t pid) {
    if (!wait_until([&] { return engine_helpers_ended(pid); }, 30s, 250ms)) return std::nullopt;
    return program_pss_mib(pid);
}

std::map<std::string, ProcessMemory> memory_by_role(pid_t pid) {
    std::map<std::string, ProcessMemory> by_role;
    auto add = [&](const std::string& role, pid_t p) {
        by_role[role].pss += pss_mib(p);
        by_role[role].anonymous += proc_field_mib(p, "smaps_rollup", "Pss_Anon:");
    };
    add("main", pid);
    for (auto& [p, name] : descendants(pid))
        if (name.starts_with("WebKitWeb")) add("web", p);
        else if (name.starts_with("WebKitNetwork")) add("network", p);
    return by_role;
}

class Program {
public:
    // `out` takes the program's standard output.
    Program(const std::string& exe, const fs::path& home, bool compositing, std::vector<std::string> args = {},
            const fs::path& out = "/dev/null", const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE="))
                env.push_back(kv);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("SHELL=/bin/bash");
        env.push_back(compositing ? "WEBKIT_DISABLE_COMPOSITING_MODE=0" : "WEBKIT_DISABLE_COMPOSITING_MODE=1");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (home / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string path = exe;
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started = Clock::now();
        // Found on PATH when the name has no slash (the peers' terminals); pid stays -1 when it
        // could not start.
        if (posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid <= 0) return;  // kill() of -1 or 0 would signal every process there is, or the group
        kill(pid, SIGTERM);
        if (!wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10s, 20ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    Clock::time_point started;
};

class Desktop {
public:
    Desktop() : d_(XOpenDisplay(nullptr)) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_; }

    Window window_of(pid_t pid) {
        Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
        Window root, parent, *children = nullptr, found = 0;
        unsigned n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable || a.width < 100) continue;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                    Success && data && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
                found = children[i];
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return found;
    }

    // The colours of a band of rows of the window (all rows when height is 0), as 0xRRGGBB.
    std::vector<std::uint32_t> pixels(Window w, int y = 0, int height = 0) {
        XWindowAttributes a;
        std::vector<std::uint32_t> out;
        if (!XGetWindowAttributes(d_, w, &a)) return out;
        if (height == 0) height = a.height;
        XImage* img = XGetImage(d_, w, 0, y, a.width, height, AllPlanes, ZPixmap);
        if (!img) return out;
        out.reserve(static_cast<std::size_t>(a.width) * height);
        for (int yy = 0; yy < height; ++yy)
            for (int x = 0; x < a.width; ++x) out.push_back(XGetPixel(img, x, yy) & 0xffffff);
        XDestroyImage(img);
        return out;
    }

    int width(Window w) { return std::max(1, attributes(w).width); }
    int height(Window w) { return std::max(1, attributes(w).height); }
    void origin(Window w, int& x, int& y) {
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    }
    void focus(Window w) {
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XFlush(d_);
    }

    // Input the timed figures start from goes through the XTEST extension on this connection: a
    // helper process (xdotool) took 40 to 120 ms to start and send it here, all of which counted in
    // the figure as if the program had taken it.
    void double_click(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        for (int i = 0; i < 2; ++i) {
            if (i) std::this_thread::sleep_for(40ms);
            XTestFakeButtonEvent(d_, 1, True, CurrentTime);
            XTestFakeButtonEvent(d_, 1, False, CurrentTime);
            XFlush(d_);
        }
    }
    // Presses and releases a key; the time it went down.
    Clock::time_point key(KeySym sym) {
        KeyCode code = XKeysymToKeycode(d_, sym);
        auto down = Clock::now();
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XFlush(d_);
        return down;
    }
    // Presses Ctrl+C; the time the key went down.
    Clock::time_point ctrl_c() {
        KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L), c = XKeysymToKeycode(d_, XK_c);
        XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(kCtrlHeld);
        auto down = Clock::now();
        XTestFakeKeyEvent(d_, c, True, CurrentTime);
        XFlush(d_);
        XTestFakeKeyEvent(d_, c, False, CurrentTime);
        XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
        XFlush(d_);
        return down;
    }

private:
    XWindowAttributes attributes(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        return a;
    }

    Display* d_;
};

bool magenta(std::uint32_t c) { return (c >> 16) > 200 && ((c >> 8) & 0xff) < 60 && (c & 0xff) > 200; }
bool cyan(std::uint32_t c) { return (c >> 16) < 60 && ((c >> 8) & 0xff) > 200 && (c & 0xff) > 200; }

// The same text as the channel benchmark's floods: coloured listing lines (or, for comparing, the
// same lines without their colours).
void write_listing(const fs::path& path, std::size_t size, bool coloured = true) {
    std::ofstream out(path, std::ios::binary);
    std::string text, colour = coloured ? "\x1b[01;34m" : "", reset = coloured ? "\x1b[0m" : "";
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += "drwxr-xr-x  2 user group   4096 Dec 14 14:28 " + colour + "directory-" + std::to_string(i) + reset +
                "\r\n-rw-r--r--  1 user group 123456 Dec 14 14:28 notes-" + std::to_string(i) + ".txt\r\n";
    for (std::size_t at = 0; at < size; at += text.size()) out.write(text.data(), static_cast<std::streamsize>(std::min(text.size(), size - at)));
}

// Waits until `pid` shows a window whose pixels satisfy `drawn`; the time since launch, or nothing
// when it never drew within the guard time.
template <class Drawn>
std::optional<double> time_to_drawn(Desktop& screen, const Program& p, Window& w, Drawn drawn) {
    if (!wait_until([&] { return (w = screen.window_of(p.pid)) != 0 && drawn(screen.pixels(w)); }, kGuard, 2ms))
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - p.started).count();
}

void type_line(const std::string& text) {
    run_tool({"xdotool", "type", "--delay", "5", text});
    run_tool({"xdotool", "key", "Return"});
}

bool empty_page_drawn(const std::vector<std::uint32_t>& px) {
    std::size_t n = 0;
    for (auto c : px) n += c == kEmptyPageColour;
    return n > px.size() / 2;
}

// More than 50 colours: text and images are on the screen. The scan stops at the 51st, so that it
// costs about what the empty page's count does: a check that took longer (a set of every pixel's
// colour took up to 20 ms on a drawn window) saw our page drawn later than the empty one.
bool program_page_drawn(const std::vector<std::uint32_t>& px) {
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t last = ~0u;  // no 24-bit colour
    for (auto c : px) {
        if (c == last) continue;  // runs of one colour are most of any window
        last = c;
        if (seen.insert(c).second && seen.size() > 50) return true;
    }
    return false;
}

// Opens one more local-shell tab from the sidebar; `shells` are running already. False when no
// shell started within the guard time.
bool open_tab(Desktop& screen, const Program& p, Window w, int shells) {
    int x0, y0;
    screen.origin(w, x0, y0);
    // Until the back end has listed the shells, a double-click finds nothing to open: repeat.
    return wait_until([&] {
        screen.double_click(x0 + kShellX, y0 + kShellY);
        return wait_until([&] { return count_named(p.pid, "bash") > shells; }, 500ms);
    });
}

fs::path home_path(const std::string& name) {
    return fs::temp_directory_path() / ("vrlq-bench-" + name + "-" + std::to_string(getpid()));
}

// An empty home of the given name for one launch.
fs::path fresh_home(const std::string& name) {
    fs::path home = home_path(name);
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

// The main process's anonymous memory (heap and stacks), in MiB.
double anonymous_mib(pid_t pid) { return proc_field_mib(pid, "status", "RssAnon:"); }

// The main process's anonymous memory once it has stopped falling (output still on its way when
// the shell finished is delivered meanwhile), sampled each second for at most 20 s.
double settled_anonymous_mib(pid_t pid) {
    double last = anonymous_mib(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1s);
        double now = anonymous_mib(pid);
        if (now > last - 0.5) return now;
        last = now;
    }
    return last;
}

struct Figures {
    Rounds drawn, tab, idle_memory;         // ratios to the empty page, round by round
    Rounds settled_memory;                  // the same once the engine's helper threads have ended
    Rounds empty_drawn_ms, drawn_ms, tab_ms;  // the same times in ms, for reading the ratios
    // Idle memory by "<program|empty> <role> <pss|anonymous>", in MiB, round by round.
    std::map<std::string, Rounds> idle_by_process;
    Rounds e2e_mbps, flood_growth, ctrl_c;  // MB/s; MiB against before the floods; ms
    Rounds xterm_mbps, e2e_ratio;            // xterm.js alone, MB/s, after each flood; each flood against it
    Rounds xterm_frames;                     // the frames xterm.js alone drew in each of its rounds
    Rounds per_tab_mib, per_tab_main_mib;    // the growth per extra tab, all processes and the main one
    Rounds settled_per_tab_mib;              // the first once the helper threads have ended, before and after
};

constexpr auto kSettle = 3s;  // start-up work settles before memory is read

// Start-up and idle memory, round by round: a launch of the empty page and one of the program take
// turns, so that a passing load on the machine weighs on both alike; each figure is the ratio within
// a round. Each launch starts from a fresh home.
void measure_start_up(Figures& f, const std::string& program_exe, const std::string& empty_exe, bool compositing) {
    Desktop screen;
    for (int round = 0; round < kStartRounds; ++round) {
        std::optional<double> empty_ms;
        double empty_pss = 0;
        std::optional<double> empty_settled;
        std::map<std::string, ProcessMemory> empty_by_role;
        {
            fs::path home = fresh_home("empty");
            Program p(empty_exe, home, compositing);
            Window w = 0;
            empty_ms = time_to_drawn(screen, p, w, empty_page_drawn);
            std::this_thread::sleep_for(kSettle);
            empty_pss = program_pss_mib(p.pid);
            empty_by_role = memory_by_role(p.pid);
            empty_settled = settled_program_pss_mib(p.pid);
        }
        fs::path home = fresh_home("program");
        Program p(program_exe, home, compositing);
        Window w = 0;
        std::optional<double> drawn_ms = time_to_drawn(screen, p, w, program_page_drawn);
        if (!empty_ms || !drawn_ms) {
            std::string why = std::string(empty_ms ? "the program's" : "the empty") + " window never drew within 60 s";
            for (Rounds* r : {&f.drawn, &f.tab, &f.idle_memory, &f.settled_memory}) r->fail(why);
            continue;
        }
        f.drawn.add(*drawn_ms / *empty_ms);
        f.empty_drawn_ms.add(*empty_ms);
        f.drawn_ms.add(*drawn_ms);
        if (!open_tab(screen, p, w, 0)) {
            for (Rounds* r : {&f.tab, &f.idle_memory, &f.settled_memory}) r->fail("no local-shell tab opened within 60 s");
            continue;
        }
        double tab_ms = ms_since(p.started);
        f.tab.add(tab_ms / *empty_ms);
        f.tab_ms.add(tab_ms);
        std::this_thread::sleep_for(kSettle);
        double idle_pss = program_pss_mib(p.pid), main_idle = pss_mib(p.pid);
        f.idle_memory.add(idle_pss / empty_pss);
        for (auto& [which, by_role] : {std::pair{"program", memory_by_role(p.pid)}, std::pair{"empty", empty_by_role}})
            for (auto& [role, m] : by_role) {
                f.idle_by_process[std::string(which) + " " + role + " pss"].add(m.pss);
                f.idle_by_process[std::string(which) + " " + role + " anonymous"].add(m.anonymous);
            }
        std::optional<double> settled = settled_program_pss_mib(p.pid);
        if (settled && empty_settled)
            f.settled_memory.add(*settled / *empty_settled);
        else
            f.settled_memory.fail("the engine's helper threads had not ended 30 s after the idle reading");
        // Each further tab: what kTabs more idle tabs add, on a program that has shown nothing else
        // (after the floods below, the first tab's scrollback would count as theirs).
        int tabs = 1;
        while (tabs < 1 + kTabs && open_tab(screen, p, w, tabs)) ++tabs;
        if (tabs < 1 + kTabs) {
            for (Rounds* r : {&f.per_tab_mib, &f.per_tab_main_mib, &f.settled_per_tab_mib})
                r->fail("tab " + std::to_string(tabs + 1) + " never opened");
            continue;
        }
        std::this_thread::sleep_for(kSettle);
        f.per_tab_mib.add((program_pss_mib(p.pid) - idle_pss) / kTabs);
        f.per_tab_main_mib.add((pss_mib(p.pid) - main_idle) / kTabs);
        if (std::optional<double> settled_tabs = settled_program_pss_mib(p.pid); settled_tabs && settled)
            f.settled_per_tab_mib.add((*settled_tabs - *settled) / kTabs);
        else
            f.settled_per_tab_mib.fail("the engine's helper threads had not ended 30 s after the tabs opened");
    }
    fs::remove_all(home_path("empty"));
    fs::remove_all(home_path("program"));
}

constexpr int kFloods = 5;
constexpr int kCtrlCRounds = 5;

// The last row of the window that shows a pixel of a colour; -1 when none does.
int last_row_with(Desktop& screen, Window w, bool (*colour)(std::uint32_t)) {
    auto px = screen.pixels(w);
    int width = screen.width(w);
    for (int y = static_cast<int>(px.size()) / width - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x)
            if (colour(px[static_cast<std::size_t>(y) * width + x])) return y;
    return -1;
}

// Ctrl+C under `yes` printing magenta lines: the time until the prompt shows, which starts with a
// cyan block; nothing when the output never settled on the terminal's last row or the prompt never
// came (`why` says which).
std::optional<double> ctrl_c_ms(Desktop& screen, Window w, std::string& why) {
    // The escapes' semicolons as octal escapes for printf: the keyboard need not have them. Ctrl+C
    // may cut a line after its colour and before its reset: the prompt resets the colour first.
    type_line("clear; PROMPT_COMMAND=\"printf '\\033[0m\\033[2K\\r\\033[48\\0732\\0730\\073255\\073255m  \\033[0m'\"; "
              "yes \"$(printf '\\033[48\\0732\\073255\\0730\\073255m%060d\\033[0m' 0)\"");
    auto last_magenta_row = [&] { return last_row_with(screen, w, magenta); };
    // Until the output has filled the terminal and scrolls: while it fills, its last row moves down;
    // then it stays on the terminal's last row. (Pressed earlier, the prompt would come below output
    // that stays on screen.)
    int last_row = -1, unmoved = 0;
    bool scrolling = wait_until([&] {
        int row = last_magenta_row();
        unmoved = row >= 0 && row == last_row ? unmoved + 1 : 0;
        last_row = row;
        return unmoved >= 5;
    }, kGuard, 50ms);
    // The prompt comes on the terminal's last row, or the one below a cut line: only the rows
    // around it are read, so that each look is quick.
    int top = std::max(0, last_row - 40), rows = std::min(80, screen.height(w) - top);
    auto t = screen.ctrl_c();
    bool gone = wait_until([&] {
        auto px = screen.pixels(w, top, rows);
        return std::any_of(px.begin(), px.end(), cyan);
    }, 30s, 1ms);
    double ms = ms_since(t);
    type_line("clear");
    if (!scrolling) why = "the output never filled the terminal within 60 s";
    else if (!gone) why = "no prompt 30 s after Ctrl+C";
    if (!scrolling || !gone) return std::nullopt;
    return ms;
}

// Where the idle memory is, for finding what to cut: the medians per process, program beside empty
// page. The file pages' share moves with what else on the machine maps the same libraries.
void print_idle_by_process(const std::string& mode, std::map<std::string, Rounds>& by_process) {
    auto mib = [&](const std::string& key) {
        Rounds& r = by_process[key];
        return r.values.empty() ? 0.0 : vrlq::bench::median(r.values);
    };
    for (const char* role : kProcessRoles) {
        std::string r = role;
        std::printf("%sidle memory of the %s process, MiB: program %.1f (anonymous %.1f), empty page %.1f (anonymous %.1f)\n",
                    mode.c_str(), role, mib("program " + r + " pss"), mib("program " + r + " anonymous"),
                    mib("empty " + r + " pss"), mib("empty " + r + " anonymous"));
    }
    std::fflush(stdout);
}

// One round of the output figure's reference: xterm.js alone in the same engine, with the same
// compositing, writing 32 MB of the same listing text in 64 KiB writes (the channel benchmark's page,
// started with "xterm"), in MB/s, and the frames it drew meanwhile; nothing when it did not report
// within the guard time.
std::optional<double> xterm_alone_mbps(const std::string& channel_exe, bool compositing, std::string& why,
                                       std::optional<double>& frames) {
    fs::path home = fresh_home("xterm"), report = home / "report";
    Program p(channel_exe, home, compositing, {"xterm"}, report);
    std::string line;
    bool reported = wait_until([&] {
        std::string out = read_file(report);
        auto at = out.find("REPORT ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        line = out.substr(at);
        return true;
    }, kGuard, 50ms);
    auto number = [&](std::string_view key) -> std::optional<double> {
        auto at = line.find("\"" + std::string(key) + "\":");
        if (at == std::string::npos) return std::nullopt;
        return std::atof(line.c_str() + at + key.size() + 3);
    };
    double mib_per_s = number("xterm_MBps").value_or(0);
    frames = number("xterm_frames");
    if (!reported) why = "xterm.js alone did not report within 60 s";
    else if (mib_per_s <= 0) why = "xterm.js alone reported no rate";
    if (mib_per_s <= 0) return std::nullopt;
    return mib_per_s * 1024 * 1024 / 1e6;  // the page counts MiB
}

enum class Only { Everything, Output, Start };

Figures measure(const std::string& program_exe, const std::string& empty_exe, const std::string& channel_exe,
                bool compositing, Only only) {
    Figures f;
    bool output_only = only == Only::Output;
    if (!output_only) measure_start_up(f, program_exe, empty_exe, compositing);
    if (only == Only::Start) return f;
    Desktop screen;
    fs::path home = fresh_home("program");
    write_listing(home / "listing", kListingBytes);
    Program p(program_exe, home, compositing);
    Window w = 0;
    if (!time_to_drawn(screen, p, w, program_page_drawn) || !open_tab(screen, p, w, 0)) {
        std::string why = "the window or its first tab never came";
        for (Rounds* r : {&f.e2e_mbps, &f.xterm_mbps, &f.xterm_frames, &f.e2e_ratio, &f.flood_growth, &f.ctrl_c})
            r->fail(why);
        fs::remove_all(home);
        return f;
    }
    std::this_thread::sleep_for(kSettle);

    // 50 MB into the page, kFloods times; the shell times itself. The main process's memory after
    // each flood, against before the first. After each flood, a round of xterm.js alone, for the ratio.
    screen.focus(w);
    type_line("seq 100000");  // the first output of a tab sets up what later ones reuse
    double before = settled_anonymous_mib(p.pid);
    for (int flood = 0; flood < kFloods; ++flood) {
        fs::path elapsed = home / ("e2e-ms-" + std::to_string(flood));
        screen.focus(w);  // the reference's window took it
        type_line("t0=$(date +%s%N); cat ~/listing; echo $(( ($(date +%s%N) - t0) / 1000000 )) > ~/e2e.tmp; mv ~/e2e.tmp " +
                  elapsed.string());
        if (!wait_until([&] { return fs::exists(elapsed); }, 300s, 20ms)) {
            for (Rounds* r : {&f.e2e_mbps, &f.e2e_ratio, &f.flood_growth})
                r->fail("the 50 MB listing had not ended after 300 s");
            break;
        }
        // A time beyond the wait cannot be right (a start mark lost in typing): not a figure.
        double ms = std::atof(read_file(elapsed).c_str());
        std::optional<double> mbps;
        if (ms > 0 && ms <= 300'000) mbps = kListingBytes / 1e6 / (ms / 1000);
        if (mbps) f.e2e_mbps.add(*mbps);
        else f.e2e_mbps.fail("the shell's timing was unreadable");
        f.flood_growth.add(settled_anonymous_mib(p.pid) - before);
        std::string why;
        std::optional<double> frames;
        std::optional<double> xterm = xterm_alone_mbps(channel_exe, compositing, why, frames);
        if (xterm) f.xterm_mbps.add(*xterm);
        else f.xterm_mbps.fail(why);
        if (xterm && frames) f.xterm_frames.add(*frames);
        else f.xterm_frames.fail(xterm ? "xterm.js alone reported no frame count" : why);
        if (mbps && xterm) f.e2e_ratio.add(*mbps / *xterm);
        else f.e2e_ratio.fail(mbps ? why : "the shell's timing was unreadable");
    }

    screen.focus(w);
    for (int round = 0; round < kCtrlCRounds; ++round) {
        std::string why;
        if (auto ms = ctrl_c_ms(screen, w, why)) f.ctrl_c.add(*ms);
        else f.ctrl_c.fail(why);
    }

    fs::remove_all(home_path("xterm"));
    fs::remove_all(home);
    return f;
}

// ---- Ours beside the terminals users pick instead ----------------------------------------------
// Each terminal runs the same bash under a fresh home whose .bashrc marks the prompt with a cyan
// block and leaves what is typed after it yellow: a key's echo is the first yellow on the screen.
// xterm, alacritty and kitty at 120x40 cells (alacritty and kitty on Mesa's software GL, as the
// virtual display has no other); ours at its own window size, its first local shell opened from
// the sidebar (start-up includes that double-click). Rounds take turns: in each round every
// terminal is measured once, in alternating order, and each figure of ours is divided by each
// peer's of the same round.

// Yellow, or the darker yellow a terminal that keeps text readable (ours, on a light theme) draws.
bool yellow(std::uint32_t c) {
    int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xff), b = static_cast<int>(c & 0xff);
    return r > 100 && g > 100 && b < 60 && std::abs(r - g) < 40;
}

struct Peer {
    std::string name;
    std::vector<std::string> command;  // empty: ours
};

constexpr int kPeerRounds = 3;
constexpr int kKeyPresses = 15;
constexpr std::size_t kCatBytes = 16'000'000;
constexpr int kShells = 10;

void write_bashrc(const fs::path& home) {
    std::ofstream rc(home / ".bashrc");
    rc << "PROMPT_COMMAND=\"printf '\\033[0m\\033[2K\\r\\033[48;2;0;255;255m  \\033[0m'\"\n"
          "PS1='$ \\[\\033[38;2;255;255;0m\\]'\n"
          "HISTFILE=/dev/null\n";
    std::ofstream(home / ".bash_profile") << ". ~/.bashrc\n";  // a login shell reads only this
}

// The memory of a terminal's processes (PSS), the shells not counted.
double terminal_pss_mib(const std::vector<pid_t>& roots) {
    double total = 0;
    for (pid_t root : roots) {
        total += pss_mib(root);
        for (auto& [p, name] : descendants(root))
            if (name != "bash") total += pss_mib(p);
    }
    return total;
}

int count_shells(const std::vector<pid_t>& roots) {
    int n = 0;
    for (pid_t root : roots) n += count_named(root, "bash");
    return n;
}

// A key's echo: the median and the 90th percentile of kKeyPresses presses of m, each erased again
// before the next.
std::optional<std::pair<double, double>> key_to_pixels_ms(Desktop& screen, Window w, std::string& why) {
    int row = last_row_with(screen, w, cyan);  // the prompt's block
    if (row < 0) {
        why = "no prompt to type at";
        return std::nullopt;
    }
    int top = std::max(0, row - 30), rows = std::min(60, screen.height(w) - top);
    // Counted, not looked for: a terminal may draw its cursor in the colour of the text under it
    // (xterm does), so the echo is a change of the count either way.
    auto yellow_pixels = [&] {
        auto px = screen.pixels(w, top, rows);
        return std::count_if(px.begin(), px.end(), yellow);
    };
    constexpr long kGlyph = 8;  // pixels of yellow that an m adds at any font size
    std::vector<double> times;
    for (int i = 0; i < kKeyPresses; ++i) {
        std::this_thread::sleep_for(100ms);  // a typist's pace: the terminal is idle before each key
        long before = yellow_pixels();
        auto t = screen.key(XK_m);
        long echoed = before;
        if (!wait_until([&] { return std::abs((echoed = yellow_pixels()) - before) >= kGlyph; }, 5s, 0ms)) {
            why = "a key's echo never showed";
            return std::nullopt;
        }
        times.push_back(ms_since(t));
        screen.key(XK_BackSpace);
        if (!wait_until([&] { return yellow_pixels() != echoed; }, 5s, 1ms)) {
            why = "the echo was never erased";
            return std::nullopt;
        }
    }
    std::sort(times.begin(), times.end());
    return std::pair{vrlq::bench::median(times), times[times.size() * 9 / 10]};
}

// The time `cat` of a file takes in the terminal, in seconds, as the shell measures it.
std::optional<double> cat_seconds(const fs::path& home, const fs::path& file, const std::string& tag) {
    fs::path elapsed = home / ("cat-ms-" + tag);
    type_line("t0=$(date +%s%N); cat " + file.string() + "; echo $(( ($(date +%s%N) - t0) / 1000000 )) > ~/cat.tmp; mv ~/cat.tmp " +
              elapsed.string());
    if (!wait_until([&] { return fs::exists(elapsed); }, 300s, 20ms)) return std::nullopt;
    double ms = std::atof(read_file(elapsed).c_str());
    type_line("clear");
    if (ms <= 0) return std::nullopt;
    return ms / 1000;
}

struct TerminalFigures {
    Rounds start_ms, key_ms, key_p90_ms, ctrl_c_ms, cat_colour_s, cat_plain_s, pss_one, pss_ten;
};

// One round of one terminal: start-up to the first prompt, idle memory with one shell, a key's
// echo, Ctrl+C under yes, cat of coloured and plain text, idle memory with kShells shells.
void measure_terminal(const Peer& peer, const std::string& program_exe, bool compositing, const fs::path& colour,
                      const fs::path& plain, TerminalFigures& f) {
    Desktop screen;
    fs::path home = fresh_home(peer.name);
    write_bashrc(home);
    bool ours = peer.command.empty();
    std::string socket = (home / "socket").string();
    std::vector<std::string> args;
    std::string exe = ours ? program_exe : peer.command[0];
    if (!ours) args.assign(peer.command.begin() + 1, peer.command.end());
    if (peer.name == "alacritty") args.insert(args.end(), {"--socket", socket});
    if (peer.name == "kitty") args.insert(args.end(), {"-o", "allow_remote_control=yes", "--listen-on", "unix:" + socket});
    // The peers may run the shell as a login shell, which reads the system's start-up files:
    // the benchmark's own are named. (Ours reads them once its shell runs, below.)
    std::string rc = (home / ".bashrc").string();
    if (!ours) {
        if (peer.name != "kitty") args.push_back("-e");
        args.insert(args.end(), {"bash", "--rcfile", rc, "-i"});
    }
    std::vector<std::unique_ptr<Program>> programs;
    std::vector<std::string> env;
    if (!ours) env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    programs.push_back(std::make_unique<Program>(exe, home, compositing, args, "/dev/null", env));
    Program& p = *programs.front();
    auto fail_all = [&](const std::string& why) {
        for (Rounds* r : {&f.start_ms, &f.key_ms, &f.key_p90_ms, &f.ctrl_c_ms, &f.cat_colour_s, &f.cat_plain_s, &f.pss_one, &f.pss_ten})
            r->fail(why);
        fs::remove_all(home);
    };
    Window w = 0;
    if (ours && (!time_to_drawn(screen, p, w, program_page_drawn) || !open_tab(screen, p, w, 0)))
        return fail_all("the window or its first tab never came");
    // Ours: until its shell runs (its prompt follows within a frame or two), then with the
    // benchmark's prompt.
    double ours_started_ms = ms_since(p.started);
    if (ours) {
        screen.focus(w);
        type_line(". " + rc + "; clear");
    }
    auto prompt_shown = [&] {
        if (!w) w = screen.window_of(p.pid);
        if (!w) return false;
        auto px = screen.pixels(w);
        return std::any_of(px.begin(), px.end(), cyan);
    };
    if (!wait_until(prompt_shown, kGuard, 2ms)) return fail_all("no prompt within 60 s");
    f.start_ms.add(ours ? ours_started_ms : ms_since(p.started));
    std::this_thread::sleep_for(kSettle);
    std::vector<pid_t> roots{p.pid};
    f.pss_one.add(terminal_pss_mib(roots));

    screen.focus(w);
    std::string why;
    if (auto key = key_to_pixels_ms(screen, w, why)) {
        f.key_ms.add(key->first);
        f.key_p90_ms.add(key->second);
    } else {
        f.key_ms.fail(why);
        f.key_p90_ms.fail(why);
    }
    if (auto ms = ctrl_c_ms(screen, w, why)) f.ctrl_c_ms.add(*ms);
    else f.ctrl_c_ms.fail(why);
    std::string tag = std::to_string(f.cat_colour_s.values.size());
    if (auto s = cat_seconds(home, colour, "colour-" + tag)) f.cat_colour_s.add(*s);
    else f.cat_colour_s.fail("cat of coloured text had not ended after 300 s");
    if (auto s = cat_seconds(home, plain, "plain-" + tag)) f.cat_plain_s.add(*s);
    else f.cat_plain_s.fail("cat of plain text had not ended after 300 s");

    for (int shells = 1; shells < kShells; ++shells) {
        if (ours) {
            if (!open_tab(screen, p, w, shells)) break;
        } else if (peer.name == "xterm") {
            programs.push_back(std::make_unique<Program>(exe, home, compositing, args, "/dev/null", env));
            roots.push_back(programs.back()->pid);
        } else if (peer.name == "alacritty") {
            run_tool({"alacritty", "msg", "--socket", socket, "create-window"});
        } else {
            run_tool({"kitty", "@", "--to", "unix:" + socket, "launch", "--type=tab"});
        }
    }
    if (wait_until([&] { return count_shells(roots) >= kShells; }, kGuard, 50ms)) {
        std::this_thread::sleep_for(kSettle);
        f.pss_ten.add(terminal_pss_mib(roots));
    } else {
        f.pss_ten.fail(std::to_string(kShells) + " shells never ran");
    }
    programs.clear();
    fs::remove_all(home);
}

void measure_terminals(const std::string& program_exe, bool compositing, const std::vector<std::string>& only) {
    std::vector<Peer> terminals = {
        {"ours", {}},
        {"xterm", {"xterm", "-geometry", "120x40"}},
        {"alacritty", {"alacritty", "-o", "window.dimensions.columns=120", "-o", "window.dimensions.lines=40"}},
        {"kitty", {"kitty", "-o", "initial_window_width=120c", "-o", "initial_window_height=40c", "-o", "remember_window_size=no"}},
    };
    if (!only.empty())
        std::erase_if(terminals, [&](const Peer& t) { return std::find(only.begin(), only.end(), t.name) == only.end(); });
    fs::path files = fresh_home("files");
    write_listing(files / "colour", kCatBytes);
    write_listing(files / "plain", kCatBytes, false);
    std::map<std::string, TerminalFigures> figures;
    for (int round = 0; round < kPeerRounds; ++round)
        for (std::size_t i = 0; i < terminals.size(); ++i) {
            const Peer& t = terminals[round % 2 ? terminals.size() - 1 - i : i];
            measure_terminal(t, program_exe, compositing, files / "colour", files / "plain", figures[t.name]);
        }
    fs::remove_all(files);

    std::string mode = compositing ? "[compositing on] " : "[compositing off] ";
    struct Figure {
        const char* what;
        Rounds TerminalFigures::*rounds;
        const char* unit;
    };
    const Figure kinds[] = {
        {"key to pixels, median of presses", &TerminalFigures::key_ms, " ms"},
        {"key to pixels, 90th percentile of presses", &TerminalFigures::key_p90_ms, " ms"},
        {"Ctrl+C under yes until the prompt", &TerminalFigures::ctrl_c_ms, " ms"},
        {"cat of 16 MB coloured text", &TerminalFigures::cat_colour_s, " s"},
        {"cat of 16 MB plain text", &TerminalFigures::cat_plain_s, " s"},
        {"start-up to the first prompt", &TerminalFigures::start_ms, " ms"},
        {"idle memory, 1 shell (PSS)", &TerminalFigures::pss_one, " MiB"},
        {"idle memory, 10 shells (PSS)", &TerminalFigures::pss_ten, " MiB"},
    };
    for (const Figure& k : kinds) {
        for (const Peer& t : terminals) print_figure(mode + t.name + ": " + k.what, figures[t.name].*k.rounds, k.unit, "-");
        const std::vector<double>& ours = (figures["ours"].*k.rounds).values;
        for (const Peer& t : terminals) {
            if (t.command.empty()) continue;
            const Rounds& theirs = figures[t.name].*k.rounds;
            Rounds ratio;
            for (std::size_t r = 0; r < std::min(ours.size(), theirs.values.size()); ++r) ratio.add(ours[r] / theirs.values[r]);
            if (ratio.values.empty()) ratio.fail("ours or " + t.name + " was not measured");
            print_figure(mode + k.what + ", ours against " + t.name, ratio, "x", "-");
        }
    }
    const TerminalFigures& o = figures["ours"];
    Rounds colour_against_plain;
    for (std::size_t r = 0; r < std::min(o.cat_colour_s.values.size(), o.cat_plain_s.values.size()); ++r)
        colour_against_plain.add(o.cat_colour_s.values[r] / o.cat_plain_s.values[r]);
    print_figure(mode + "ours: cat of coloured text against plain", colour_against_plain, "x", "<= 1.2");
    print_figure(mode + "ours: key to pixels, ms", o.key_ms, " ms", "<= 10");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: window_bench <vorlantique> <empty-window> <channel-bench> [output|start [on]]\n");
        return 2;
    }
    Desktop probe;
    if (!probe) {
        std::fprintf(stderr, "window_bench: no display (run it through xvfb-run)\n");
        return 2;
    }
    std::string_view mode_arg = argc > 4 ? argv[4] : "";
    if (mode_arg == "terminals") {
        // terminals [on|off [name...]]: one mode and some of the terminals, for trying one change.
        std::string_view only_mode = argc > 5 ? argv[5] : "";
        std::vector<std::string> names(argv + std::min(argc, 6), argv + argc);
        for (bool compositing : {true, false})
            if (only_mode.empty() || (only_mode == "on") == compositing) measure_terminals(argv[1], compositing, names);
        return 0;
    }
    Only only = mode_arg == "output" ? Only::Output : mode_arg == "start" ? Only::Start : Only::Everything;
    bool output_only = only == Only::Output;
    bool composite_only = argc > 5 && std::string_view(argv[5]) == "on";
    for (bool compositing : {true, false}) {
        if (only != Only::Everything && compositing != composite_only) continue;
        Figures f = measure(argv[1], argv[2], argv[3], compositing, only);
        std::string mode = compositing ? "[compositing on] " : "[compositing off] ";
        if (!output_only) {
            print_figure(mode + "start-up until the page is drawn, against the empty page", f.drawn, "x", "<= 1.1");
            print_figure(mode + "start-up until the first local shell runs, against the empty page", f.tab, "x", "<= 1.3");
            print_figure(mode + "idle memory of all processes (PSS), against the empty page", f.idle_memory, "x", "<= 1.15");
            print_figure(mode + "the same once the engine's helper threads have ended", f.settled_memory, "x", "-");
            print_figure(mode + "memory per extra tab, all processes (PSS)", f.per_tab_mib, " MiB", "<= 3");
            print_figure(mode + "memory per extra tab, the main process (PSS)", f.per_tab_main_mib, " MiB", "-");
            print_figure(mode + "memory per extra tab once the engine's helper threads have ended", f.settled_per_tab_mib, " MiB", "-");
            if (!f.tab_ms.values.empty())
                std::printf("%sstart-up in ms (medians): empty page drawn %.0f, page drawn %.0f, first shell %.0f\n",
                            mode.c_str(), vrlq::bench::median(f.empty_drawn_ms.values), vrlq::bench::median(f.drawn_ms.values),
                            vrlq::bench::median(f.tab_ms.values));
            print_idle_by_process(mode, f.idle_by_process);
        }
        if (only == Only::Start) continue;
        print_figure(mode + "terminal output end to end, MB/s", f.e2e_mbps, " MB/s", "-");
        print_figure(mode + "xterm.js alone in the same engine, MB/s", f.xterm_mbps, " MB/s", "-");
        print_figure(mode + "xterm.js alone, frames drawn while it took its 32 MB", f.xterm_frames, " frames", "-");
        print_figure(mode + "terminal output end to end, against xterm.js alone", f.e2e_ratio, "x", ">= 0.7");
        print_figure(mode + "main process after each 50 MB flood, MiB against before", f.flood_growth, " MiB", "max <= 8");
        print_figure(mode + "Ctrl+C under yes, ms until the prompt (median)", f.ctrl_c, " ms", "<= 60");
        print_figure(mode + "Ctrl+C under yes, ms until the prompt (every round)", f.ctrl_c, " ms", "max <= 120");
    }
}

// The real window on the virtual display that ctest starts (xvfb-run): the program's own window,
// and the same window with a test page that exercises the command bridge from inside the engine.
#include "core/json.h"
#include "tests/support/bridge_process.h"
#include "tests/support/files_and_commands.h"
#include "tests/support/peers.h"
#include "tests/support/sshd.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

// Xlib last: its macros clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vrlq::Json;
using vrlq::test::TempDir;

constexpr auto kGuard = 120s;  // against a hung program, not a timing check
constexpr const char* kDroppedKeyLine = "Vorlantique: dropped a call without the right invocation key";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program started with its output in files and the environment changed as given (an empty
// value unsets the variable). HOME is the test's folder unless given, so the machine's own
// start-up files play no part.
class Program {
public:
    Program(const std::string& exe, const TempDir& dir, std::map<std::string, std::string> env)
        : out_(dir / ("out-" + std::to_string(++runs_))), err_(dir / ("err-" + std::to_string(runs_))) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        vars["HOME"] = dir.path().string();
        for (auto& [k, v] : env) {
            if (v.empty()) vars.erase(k);
            else vars[k] = v;
        }
        std::vector<std::string> strings;
        for (auto& [k, v] : vars) strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string path = exe;
        char* argv[] = {path.data(), nullptr};
        int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

    // The exit status, or -1 when the program did not end on its own (it is then killed).
    int wait() {
        auto until = std::chrono::steady_clock::now() + kGuard;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(50ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Every "REPORT <json>" line the test page has printed so far.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        std::istringstream lines(this->out());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("REPORT ")) out.push_back(Json::parse(line.substr(7)));
        return out;
    }

    // The first report, once the page has printed it.
    Json report() {
        auto until = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < until) {
            if (auto r = reports(); !r.empty()) return r.front();
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no report; stdout:\n" << out() << "\nstderr:\n" << err();
        return Json();
    }

private:
    static inline int runs_ = 0;
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
};

// The display that xvfb-run gave this test.
class Display {
public:
    Display() : d_(XOpenDisplay(nullptr)) {
        // Windows come and go while the test looks at them; a request about one that is gone fails
        // quietly (as not shown) instead of ending the test.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~Display() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }

    // The shown top-level window of this process, once it is mapped.
    ::Window wait_for_window(pid_t pid) {
        auto until = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < until) {
            if (::Window w = find(pid)) return w;
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    struct Geometry {
        int x, y, width, height, screen_width, screen_height;
    };
    Geometry geometry(::Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(d_, w, &a);
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
    }

    std::string name(::Window w) {
        char* n = nullptr;
        std::string s;
        if (XFetchName(d_, w, &n) && n) s = n;
        if (n) XFree(n);
        return s;
    }

    XSizeHints size_hints(::Window w) {
        XSizeHints h{};
        long supplied = 0;
        XGetWMNormalHints(d_, w, &h, &supplied);
        return h;
    }

    // The sizes of the window's icon (_NET_WM_ICON: width, height, pixels, … for each size).
    std::vector<long> icon_sizes(::Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> sizes;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success && data) {
            auto* v = reinterpret_cast<unsigned long*>(data);
            for (unsigned long at = 0; at + 1 < count; at += 2 + v[at] * v[at + 1]) sizes.push_back(static_cast<long>(v[at]));
        }
        if (data) XFree(data);
        return sizes;
    }

    bool urgent(::Window w) {
        XWMHints* h = XGetWMHints(d_, w);
        bool on = h && (h->flags & XUrgencyHint);
        if (h) XFree(h);
        return on;
    }

    bool shown(::Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }

    // Takes the pointer (and with it the display's default focus) off every window.
    void pointer_to_corner() {
        XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 0, 0);
        XFlush(d_);
    }

    void focus(::Window w) {
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XFlush(d_);
    }

    // Enter on the keyboard, into the window that has the focus.
    void press_return() {
        KeyCode key = XKeysymToKeycode(d_, XK_Return);
        XTestFakeKeyEvent(d_, key, True, CurrentTime);
        XTestFakeKeyEvent(d_, key, False, CurrentTime);
        XFlush(d_);
    }

    template <class Pred>
    bool wait_until(Pred pred) { return wait_until_for(kGuard, pred); }

    template <class Pred>
    bool wait_until_for(std::chrono::steady_clock::duration limit, Pred pred) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A shown top-level window of this name (a dialog), once it is there.
    ::Window wait_for_named(const std::string& title) {
        ::Window found = 0;
        wait_until([&] {
            ::Window root_ret, parent, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) {
                for (unsigned i = 0; i < n && !found; ++i) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable && name(children[i]) == title)
                        found = children[i];
                }
                if (children) XFree(children);
            }
            return found != 0;
        });
        return found;
    }

    // What a window manager sends when the user clicks the close button.
    void close(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }

    // A drag of files from another program onto `target`, spoken as a file manager speaks XDND:
    // the URI list is handed over when the window asks for it.
    class FileDrag {
    public:
        FileDrag(::Display* d, ::Window target, std::string uri_list)
            : d_(d), target_(target), uris_(std::move(uri_list)),
              source_(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)) {
            XSetSelectionOwner(d_, atom("XdndSelection"), source_, CurrentTime);
        }
        ~FileDrag() { XDestroyWindow(d_, source_); XFlush(d_); }

        void enter() { send("XdndEnter", {long(source_), 5L << 24, long(atom("text/uri-list")), 0, 0}); }
        void move(int x_root, int y_root) {
            send("XdndPosition", {long(source_), 0, long(x_root) << 16 | y_root, CurrentTime, long(atom("XdndActionCopy"))});
        }
        void drop() { send("XdndDrop", {long(source_), 0, CurrentTime, 0, 0}); }
        void leave() { send("XdndLeave", {long(source_), 0, 0, 0, 0}); }

        // Answers the window's requests for the dragged data until `done()` holds; false when it
        // never does.
        template <class Done>
        bool serve_until(Done done) {
            auto until = std::chrono::steady_clock::now() + kGuard;
            while (std::chrono::steady_clock::now() < until) {
                while (XPending(d_)) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.type == SelectionRequest) answer(e.xselectionrequest);
                }
                if (done()) return true;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        }

    private:
        Atom atom(const char* name) { return XInternAtom(d_, name, False); }

        void send(const char* type, std::array<long, 5> data) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = target_;
            e.xclient.message_type = atom(type);
            e.xclient.format = 32;
            for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
            XSendEvent(d_, target_, False, NoEventMask, &e);
            XFlush(d_);
        }

        void answer(const XSelectionRequestEvent& req) {
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.time = req.time;
            reply.xselection.property = None;
            if (req.target == atom("text/uri-list")) {
                XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
                reply.xselection.property = req.property;
            }
            XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
            XFlush(d_);
        }

        ::Display* d_;
        ::Window target_;
        std::string uris_;
        ::Window source_;
    };

    FileDrag drag_files(::Window target, std::string uri_list) { return FileDrag(d_, target, std::move(uri_list)); }

private:
    ::Window find(pid_t pid) {
        Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
        ::Window root_ret, parent, *children = nullptr;
        unsigned n = 0;
        ::Window found = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success && data && count == 1 &&
                static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid && a.width > 100)
                found = children[i];
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return found;
    }

    ::Display* d_;
};

// The file mode mask of a running process.
std::string umask_of(pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
    return "";
}

// `dir` and every folder and file under it whose mode lets anyone but the user in.
std::vector<std::string> open_to_others(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    auto check = [&](const fs::path& p) {
        auto status = fs::symlink_status(p);
        if (!fs::is_symlink(status) && (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
            found.push_back(p.string());
    };
    check(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
    return found;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string l; std::getline(lines, l);) n += l == line;
    return n;
}

TEST(Window, OpensCentredAtItsSizeAndEndsWithStatusZeroWhenClosed) {
    Display display;
    ASSERT_TRUE(display) << "no display: run this test through xvfb-run";
    TempDir dir;
    Program program(VRLQ_WINDOW_PATH, dir, {{"XDG_DATA_HOME", (dir / "data").string()}});
    ::Window w = display.wait_for_window(program.pid());
    ASSERT_NE(w, 0u) << program.err();

    EXPECT_EQ(display.name(w), "Vorlantique");
    auto g = display.geometry(w);
    EXPECT_EQ(g.width, 1180);
    EXPECT_EQ(g.height, 760);
    EXPECT_EQ(g.x, (g.screen_width - 1180) / 2);
    EXPECT_EQ(g.y, (g.screen_height - 760) / 2);
    auto hints = display.size_hints(w);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(display.icon_sizes(w), (std::vector<long>{16, 24, 32, 48, 64, 128}));
    EXPECT_EQ(hints.min_width, 720);
    EXPECT_EQ(hints.min_height, 420);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/com.qarn.vorlantique/inventory.db"));

    display.close(w);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

TEST(Window, WithoutADisplaySaysItFailedToStart) {
    TempDir dir;
    Program program(VRLQ_WINDOW_PATH, dir,
                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", (dir / "data").string()}});
    int status = program.wait();
    EXPECT_NE(status, 0);
    EXPECT_TRUE(program.err().starts_with("Vorlantique failed to start: ")) << program.err();
}

// Files dragged from the desktop reach the page as "vrlq:drag-drop" events with full paths and
// positions in the page; a drag that leaves again ends with "leave". The page reports each event.
void check_file_drops(Display& display, ::Window w, Program& program) {
    auto g = display.geometry(w);
    auto drops = [&] {
        std::vector<Json> events;
        for (auto& r : program.reports())
            if (r.contains("dragDrop")) events.push_back(r["dragDrop"]);
        return events;
    };
    const std::vector<std::string> paths = {"/tmp/two words.txt", "/home/u/\xc3\xa9t\xc3\xa9"};
    const Json at = {{"x", 200}, {"y", 150}}, later = {{"x", 210}, {"y", 160}};
    {
        auto drag = display.drag_files(w, "file:///tmp/two%20words.txt\r\nfile:///home/u/%C3%A9t%C3%A9\r\n");
        drag.enter();
        drag.move(g.x + 200, g.y + 150);
        ASSERT_TRUE(drag.serve_until([&] { return drops().size() == 1; })) << program.err();
        drag.move(g.x + 210, g.y + 160);
        ASSERT_TRUE(drag.serve_until([&] { return drops().size() == 2; }));
        drag.drop();
        ASSERT_TRUE(drag.serve_until([&] { return drops().size() == 3; }));
    }
    {
        auto drag = display.drag_files(w, "file:///tmp/two%20words.txt\r\n");
        drag.enter();
        drag.move(g.x + 200, g.y + 150);
        ASSERT_TRUE(drag.serve_until([&] { return drops().size() == 4; }));
        drag.leave();
        ASSERT_TRUE(drag.serve_until([&] { return drops().size() == 5; }));
    }
    auto events = drops();
    EXPECT_EQ(events[0], Json({{"type", "enter"}, {"paths", paths}, {"position", at}}));
    EXPECT_EQ(events[1], Json({{"type", "over"}, {"position", later}}));
    EXPECT_EQ(events[2], Json({{"type", "drop"}, {"paths", paths}, {"position", later}}));
    EXPECT_EQ(events[3]["type"], "enter");
    EXPECT_EQ(events[4], Json({{"type", "leave"}}));
}

// "plugin:dialog|open" and "…|save" show the desktop's file chooser: a default path on a file
// system that does not answer holds up that dialog only; closed, it answers null;
// accepted, the path it was opened on; bad options are refused before anything is shown.
void check_open_dialog(Display& display, Program& program) {
    auto outcome_of = [&](const std::string& which) {
        Json found;
        display.wait_until([&] {
            for (auto& r : program.reports())
                if (r.value("dialog", "") == which) found = r["outcome"];
            return !found.is_null();
        });
        return found;
    };
    EXPECT_EQ(outcome_of("deadMount"), Json({{"ok", "the window still answers"}}));
    ::Window d = display.wait_for_named("Choose a key");
    ASSERT_NE(d, 0u) << program.err();
    display.close(d);
    EXPECT_EQ(outcome_of("cancelled"), Json({{"ok", nullptr}}));

    // Accepted with Enter, pressed until the chooser closes: it may still be reading its folder
    // when the first key comes.
    auto accept = [&](const std::string& title, const std::string& which) {
        ::Window d = display.wait_for_named(title);
        EXPECT_NE(d, 0u);
        display.focus(d);
        display.wait_until([&] {
            display.press_return();
            return !display.shown(d);
        });
        return outcome_of(which);
    };
    EXPECT_EQ(accept("Choose a key", "chosen"), Json({{"ok", "/etc/hosts"}}));
    EXPECT_EQ(accept("Save the key", "saved"), Json({{"ok", "/tmp/vrlq-window-test.key"}}));
    EXPECT_EQ(outcome_of("bad"),
              Json({{"err", "invalid args `options` for command `open`: `multiple` must be a boolean"}, {"type", "string"}}));
}

// Every process below `pid` (its children, theirs, …) as pid → command name.
std::map<pid_t, std::string> descendants(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat = read_file(e.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        pid_t p = std::atoi(stat.c_str());
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (state == 'Z') continue;  // ended, waiting only for its parent to collect it
        parent[p] = ppid;
        name[p] = stat.substr(open + 1, close - open - 1);
    }
    std::map<pid_t, std::string> found;
    for (auto& [p, pp] : parent) {
        for (pid_t up = pp; up > 1 && parent.count(up); up = parent[up])
            if (up == pid) {
                found[p] = name[p];
                break;
            }
        if (pp == pid) found[p] = name[p];
    }
    return found;
}

bool any_named(const std::map<pid_t, std::string>& procs, const std::string& name) {
    for (auto& [p, n] : procs)
        if (n == name) return true;
    return false;
}

// The environment a process started with, as "NAME=value" lines.
std::vector<std::string> environment_of(pid_t pid) {
    std::string all = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The test page checks the bridge from inside the engine and reports what it saw; a second run
// on the same data folder finds what the first left in the page's local storage. The second run
// has compositing on, on a machine told it has no GPU: the page still works, without WebGL, and its
// process paints on the CPU.
TEST(Window, TestPageReachesTheBackEndOnlyThroughTheKeyedBridge) {
    Display display;
    ASSERT_TRUE(display) << "no display: run this test through xvfb-run";
    TempDir dir;
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (dir / "data").string()}};
    display.pointer_to_corner();  // the window opens without the focus
    {
        Program program(VRLQ_WINDOW_HARNESS_PATH, dir, env);
        Json r = program.report();
        ASSERT_TRUE(r.is_object());
        EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["origin"], "vrlq://localhost");
        EXPECT_EQ(r["bridgeFrozen"], true);
        EXPECT_EQ(r["inlineRan"], false);  // the page's policy blocks inline scripts
        EXPECT_EQ(r["backend"], Json({{"ok", geteuid() == 0}}));
        EXPECT_EQ(r["message"], Json({{"err", "Command plugin:dialog|message not allowed by ACL"}, {"type", "string"}}));
        EXPECT_EQ(r["unknown"], Json({{"err", "Command no_such_command not found"}, {"type", "string"}}));
        // Every call with the key is answered under its own id, arguments it cannot read included.
        EXPECT_EQ(r["surrogate"], Json({{"ok", "bad\xef\xbf\xbdname"}}));
        EXPECT_EQ(r["deep"], Json({{"err", "the call nests deeper than 512 levels"}, {"type", "string"}}));
        // Page scripts that replace what a bridge might use never see the key, cannot reach the
        // shell's handler or delivery, and cannot take over the bridge's private channel.
        EXPECT_EQ(r["snoop"], Json({{"call", {{"ok", "snooped"}}},
                                    {"keySeen", false},
                                    {"snooped", true},
                                    {"afterForgery", {{"ok", "still ours"}}},
                                    {"forgedCalls", 0},
                                    {"handlerInPage", false},
                                    {"deliverInPage", Json::array()}}));
        // A frame of another origin has no bridge, no handler, and no way into the page's.
        EXPECT_EQ(r["frame"], Json({{"origin", "null"}, {"bridge", "undefined"}, {"handler", false},
                                    {"parentBridge", "SecurityError"}}));
        EXPECT_EQ(r["eventBeforeAnswer"], true);
        EXPECT_EQ(r["eventsAfterUnlisten"], 1);
        EXPECT_EQ(r["alert"], true);
        EXPECT_EQ(r["confirm"], false);
        EXPECT_EQ(r["stored"], nullptr);
        EXPECT_EQ(r["flood"], Json({{"bytes", 50 * 1024 * 1024}, {"firstBad", -1}}));
        EXPECT_EQ(r["moduleWorker"], "hello from the worker");
        EXPECT_EQ(r["webgl"], false);  // compositing is off
        EXPECT_EQ(r["stillAt"], "vrlq://localhost/index.html");
        // The user's own file mode mask is back once the page runs (local shells inherit it).
        mode_t mine = umask(022);
        umask(mine);
        char expected[8];
        std::snprintf(expected, sizeof expected, "%04o", static_cast<unsigned>(mine));
        EXPECT_EQ(umask_of(program.pid()), expected);

        ::Window w = display.wait_for_window(program.pid());
        ASSERT_NE(w, 0u);
        // flash_taskbar asks for attention until the window has the focus.
        EXPECT_EQ(r["flash"], Json({{"ok", nullptr}}));
        EXPECT_TRUE(display.urgent(w));
        display.focus(w);
        EXPECT_TRUE(display.wait_until([&] { return !display.urgent(w); }));
        check_file_drops(display, w, program);
        display.close(w);
        EXPECT_EQ(program.wait(), 0);
        EXPECT_EQ(program.out().find("fromFrame"), std::string::npos);
        // Every call carried the right key: none was reported as dropped.
        EXPECT_EQ(count_lines(program.err(), kDroppedKeyLine), 0u) << program.err();
        // What the web view keeps (local storage, caches) is the user's alone.
        auto webview = dir / "data/com.qarn.vorlantique/webview";
        EXPECT_TRUE(std::filesystem::exists(webview / "localstorage"));
        EXPECT_EQ(open_to_others(webview), std::vector<std::string>());
    }
    {
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0";
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        Program program(VRLQ_WINDOW_HARNESS_PATH, dir, env);
        Json r = program.report();
        EXPECT_EQ(r["stored"], "kept");
        EXPECT_EQ(r["flood"], Json({{"bytes", 50 * 1024 * 1024}, {"firstBad", -1}}));
        EXPECT_EQ(r["webgl"], false);
        bool painting_on_cpu = false;
        for (auto& [p, name] : descendants(program.pid()))
            if (name.starts_with("WebKitWebProces"))
                for (auto& line : environment_of(p)) painting_on_cpu |= line == "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1";
        EXPECT_TRUE(painting_on_cpu);
        ::Window w = display.wait_for_window(program.pid());
        ASSERT_NE(w, 0u);
        check_open_dialog(display, program);
        display.close(w);
        EXPECT_EQ(program.wait(), 0);
    }
}


// The window's pixels as RGB rows; saved as a PPM picture when VRLQ_WINDOW_SHOT names a file.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::size_t colours() const {
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) seen.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
        return seen.size();
    }
    // Pixels close to the given colour.
    std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
        auto near = [](int a, int b) { return std::abs(a - b) < 24; };
        std::size_t n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b);
        return n;
    }
    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    }
};

Shot screenshot(::Display* d, ::Window w) {
    XWindowAttributes a;
    Shot s;
    if (!XGetWindowAttributes(d, w, &a)) return s;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.width = a.width;
    s.height = a.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long px = XGetPixel(img, x, y);
            s.rgb.push_back(static_cast<std::uint8_t>((px & img->red_mask) >> 16));
            s.rgb.push_back(static_cast<std::uint8_t>((px & img->green_mask) >> 8));
            s.rgb.push_back(static_cast<std::uint8_t>(px & img->blue_mask));
        }
    XDestroyImage(img);
    return s;
}

// Runs a program on the display and waits for it; its exit status.
int run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where the sidebar's first local shell is with no saved host, how far each saved host moves it,
// and where the first saved host is.
constexpr int kFirstShellY = 172, kSidebarRowHeight = 27, kFirstSavedHostY = 130;

// A double-click on the sidebar's first local shell, repeated until a shell runs under the program
// (the sidebar lists the shells once the back end has answered), with `saved_hosts` listed above it.
bool open_first_shell(Display& display, Program& program, ::Window w, int saved_hosts = 0) {
    auto g = display.geometry(w);
    const int y = g.y + kFirstShellY + saved_hosts * kSidebarRowHeight;
    return display.wait_until([&] {
        if (any_named(descendants(program.pid()), "bash")) return true;
        run_tool({"xdotool", "mousemove", std::to_string(g.x + 80), std::to_string(y), "click", "--repeat",
                  "2", "--delay", "80", "1"});
        return display.wait_until_for(3s, [&] { return any_named(descendants(program.pid()), "bash"); });
    });
}

// A user whose home is `dir` and whose shell is bash.
std::map<std::string, std::string> shell_user_env(const TempDir& dir) {
    return {{"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"SHELL", "/bin/bash"}};
}

// The page is drawn (in many colours, where a blank window has one) and its first local shell runs.
bool page_drawn_with_shell(Display& display, Program& program, ::Display* d, ::Window w, int saved_hosts = 0) {
    return display.wait_until([&] { return screenshot(d, w).colours() > 50; }) &&
           open_first_shell(display, program, w, saved_hosts);
}

// The program's own window with its own page on the real bridge, started as a user starts it
// (under a temporary home), with the sidebar's first local shell opened in a tab.
struct ShellTab {
    Display display;
    TempDir dir;
    std::unique_ptr<Program> program;
    ::Display* d = nullptr;
    ::Window w = 0;

    ~ShellTab() {
        if (d) XCloseDisplay(d);
    }

    // Starts the program and opens the tab; false (with the failure added) where it could not.
    bool open() {
        if (!display) {
            ADD_FAILURE() << "no display: run this test through xvfb-run";
            return false;
        }
        program = std::make_unique<Program>(VRLQ_WINDOW_PATH, dir, shell_user_env(dir));
        w = display.wait_for_window(program->pid());
        d = XOpenDisplay(nullptr);
        if (w == 0 || !d) {
            ADD_FAILURE() << "no window; " << program->err();
            return false;
        }
        // Drawn: the page paints its frame in many colours, where a blank window has one.
        if (!display.wait_until([&] { return screenshot(d, w).colours() > 50; })) {
            ADD_FAILURE() << "the page never drew; " << program->err();
            return false;
        }
        bool opened = open_first_shell(display, *program, w);
        if (!opened) ADD_FAILURE() << "no shell tab opened; " << program->err();
        display.focus(w);
        return opened;
    }

    // Types a command line into the tab until `done` holds: keys typed before the tab's terminal
    // has the focus go nowhere, so the line is typed again (after clearing what reached it).
    template <class Done>
    bool run_until(const std::string& line, Done done) {
        return display.wait_until([&] {
            run_tool({"xdotool", "key", "ctrl+u"});
            run_tool({"xdotool", "type", "--delay", "20", line});
            run_tool({"xdotool", "key", "Return"});
            return display.wait_until_for(10s, done);
        });
    }

    // Types a command line once, into a tab that is known to take keys, and waits until `done` holds.
    template <class Done>
    bool run(const std::string& line, Done done) {
        run_tool({"xdotool", "type", "--delay", "20", line});
        run_tool({"xdotool", "key", "Return"});
        return display.wait_until(done);
    }
};

// The program's own page on the real bridge, as a user meets it: the page draws, a double-click on
// the sidebar's first local shell opens a tab whose shell runs what is typed and whose output the
// page draws (a bar in a colour nothing else on the page has); closing the window ends the program
// with status 0 and takes the shell and the web processes with it.
TEST(Window, OpensALocalShellTabThroughTheRealBridgeAndLeavesNothingBehind) {
#ifdef __SANITIZE_ADDRESS__
    // JavaScriptCore releases a shared_ptr through this build's instrumented copy of the standard
    // library's code, whose object-type check then stops the program on a fault that is not ours.
    GTEST_SKIP() << "JavaScriptCore trips the undefined-behaviour type check";
#endif
    ShellTab tab;
    ASSERT_TRUE(tab.open());
    Program& program = *tab.program;

    // A bar of 60 magenta cells: wide and tall enough that no stray pixel counts. The escape's
    // semicolons are written as octal escapes, which printf expands: the keyboard need not have them.
    const std::string bar = "printf '\\033[48\\0732\\073255\\0730\\073255m%60s\\033[0m\\n' ''";
    Shot shown;
    bool drawn = tab.run_until(bar, [&] {
        shown = screenshot(tab.d, tab.w);
        return shown.count(255, 0, 255) > 60 * 6 * 10;
    });
    if (const char* path = std::getenv("VRLQ_WINDOW_SHOT")) shown.save(path);
    EXPECT_TRUE(drawn) << "the shell's output never showed; " << program.err();

    auto children = descendants(program.pid());
    EXPECT_TRUE(any_named(children, "bash"));
    tab.display.close(tab.w);
    EXPECT_EQ(program.wait(), 0) << program.err();
    EXPECT_TRUE(tab.display.wait_until([&] {
        for (auto& [p, name] : children)
            if (kill(p, 0) == 0 && read_file("/proc/" + std::to_string(p) + "/stat").find(") Z") == std::string::npos)
                return false;
        return true;
    })) << "a child of the program outlived it";
}

// The main process's anonymous memory (its heap and thread stacks), in MiB.
double anonymous_mib(pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("RssAnon:")) return std::atof(line.c_str() + 8) / 1024.0;
    return 0;
}

// What the window hands to the page is released once the page has taken it: after floods of
// output in a tab, the main process comes back to within a few MiB of its size before them (a
// leak of every delivered batch grew it by more than the output's size each time).
TEST(Window, FloodedTabLeavesTheMainProcessAtItsSizeBefore) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "JavaScriptCore trips the undefined-behaviour type check";
#endif
    constexpr std::size_t kFloodBytes = 30 << 20;
    constexpr double kSlackMib = 8;
    ShellTab tab;
    {
        std::ofstream out(tab.dir / "flood", std::ios::binary);
        std::string line;
        for (int i = 0; line.size() < (1u << 20); ++i)
            line += "-rw-r--r--  1 user group 123456 Dec 14 14:28 \x1b[01;34mnotes-" + std::to_string(i) + ".txt\x1b[0m\r\n";
        for (std::size_t at = 0; at < kFloodBytes; at += line.size()) out << line;
    }
    ASSERT_TRUE(tab.open());
    const pid_t pid = tab.program->pid();
    // The first output of a tab sets up what every later one reuses; the size before the floods is
    // taken after it.
    ASSERT_TRUE(tab.run_until("seq 200000 && touch ~/warm", [&] { return std::filesystem::exists(tab.dir / "warm"); }));
    double before = anonymous_mib(pid);
    for (int flood = 1; flood <= 3; ++flood) {
        std::string mark = "flooded-" + std::to_string(flood);
        ASSERT_TRUE(tab.run("cat ~/flood && touch ~/" + mark, [&] { return std::filesystem::exists(tab.dir / mark); }))
            << tab.program->err();
    }
    double after = 0;
    bool settled = tab.display.wait_until_for(60s, [&] { return (after = anonymous_mib(pid)) <= before + kSlackMib; });
    EXPECT_TRUE(settled) << "main process " << before << " MiB before three floods of " << (kFloodBytes >> 20)
                         << " MiB, " << after << " MiB after";
}

// A program the test leaves running on the display (xclip holding a selection); killed with it.
class Background {
public:
    explicit Background(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

// Another program (xclip) owns `selection` ("clipboard" or "primary") with `text`, once this returns.
std::unique_ptr<Background> copy_elsewhere(::Display* d, const TempDir& dir, const std::string& selection,
                                           const std::string& text) {
    static int n = 0;
    auto file = dir / ("copied-" + std::to_string(++n));
    std::ofstream(file, std::ios::binary) << text;
    Atom atom = XInternAtom(d, selection == "primary" ? "PRIMARY" : "CLIPBOARD", False);
    ::Window before = XGetSelectionOwner(d, atom);
    auto xclip = std::make_unique<Background>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", selection, "-i", file.string()});
    auto until = std::chrono::steady_clock::now() + kGuard;
    while (XGetSelectionOwner(d, atom) == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    return xclip;
}

// How many file descriptors of `pid` lead to a pseudo terminal's master side.
int open_terminals(pid_t pid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string() == "/dev/ptmx";
    }
    return n;
}

// A TCP socket a process holds, from /proc/net/tcp.
struct TcpSocket {
    int local_port = 0, remote_port = 0;
    bool listening = false;
};

// The TCP sockets (IPv4) among the file descriptors of `pid`.
std::vector<TcpSocket> tcp_sockets_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;  // a process may end meanwhile
    for (std::filesystem::directory_iterator e("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && e != end;
         e.increment(ec)) {
        std::string target = std::filesystem::read_symlink(e->path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        ec.clear();
    }
    std::vector<TcpSocket> found;
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.count(inode)) continue;
        auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
        found.push_back({port(local), port(remote), state == "0A"});
    }
    return found;
}

int shown_windows(::Display* d) {
    ::Window root_ret, parent, *children = nullptr;
    unsigned count = 0;
    int shown = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            shown += XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
        }
        if (children) XFree(children);
    }
    return shown;
}

// Text copied in other programs pastes into a local shell's tab with Ctrl+V, Shift+Insert and a
// right-click, and the primary selection with a middle-click; a paste of several lines waits for
// the page's question. WebKit's own menu never shows, and when the page's process dies the
// reloaded page starts clean: the old page's shell and SSH connection are closed, with the SSH
// session's forward listener, and a new page opens a new shell.
TEST(Window, PastesWhatOtherProgramsCopiedAndARestartedPageLeavesNoSessionBehind) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "JavaScriptCore trips the undefined-behaviour type check";
#endif
    Display display;
    ASSERT_TRUE(display) << "no display: run this test through xvfb-run";
    TempDir dir;
    const auto home = dir.path();
    // An SSH server the user knows, that takes a key without a passphrase (a .ppk says so, so no
    // question comes), saved as the one host of the sidebar, set to log in with that key and to
    // forward a local port.
    vrlq::test::Sshd sshd(dir / "sshd", dir / "authorized_keys");
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh/known_hosts")
        << "[127.0.0.1]:" << sshd.port() << " " << read_file(dir / "sshd/host_ed25519.pub");
    const std::string key_file = (dir / "key.ppk").string();
    ASSERT_EQ(run_tool({"puttygen", "-t", "ed25519", "--new-passphrase", "/dev/null", "-o", key_file}), 0);
    ASSERT_EQ(run_tool({"puttygen", key_file, "-O", "public-openssh", "-o", (dir / "authorized_keys").string()}), 0);
    const int forward_port = vrlq::test::free_port();
    {
        auto env = shell_user_env(dir);
        vrlq::test::BridgeProcess setup(env["XDG_DATA_HOME"], env);
        Json added = setup.call("host_add", {{"draft", {{"label", "forwarding"}, {"hostname", "127.0.0.1"},
                                                        {"port", sshd.port()}, {"protocol", "ssh"}, {"username", "root"}}}});
        ASSERT_TRUE(added.contains("ok")) << added.dump();
        const std::map<std::string, Json> settings = {
            {"auth_method", "key"}, {"key_file", key_file},
            {"local_forwards", std::to_string(forward_port) + ":127.0.0.1:" + std::to_string(sshd.port())}};
        for (const auto& [name, value] : settings)
            ASSERT_EQ(setup.call("settings_write", {{"scope", {{"kind", "host"}, {"id", added["ok"]}}}, {"key", name},
                                                    {"value", value}}),
                      Json({{"ok", nullptr}})) << name;
        ASSERT_EQ(setup.finish(), 0);
    }
    Program program(VRLQ_WINDOW_PATH, dir, shell_user_env(dir));
    ::Window w = display.wait_for_window(program.pid());
    ASSERT_NE(w, 0u) << program.err();
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(page_drawn_with_shell(display, program, d, w, /*saved_hosts=*/1)) << program.err();
    display.focus(w);
    auto g = display.geometry(w);
    auto exists = [&](const char* name) { return std::filesystem::exists(home / name); };
    auto key = [](const std::string& k) { run_tool({"xdotool", "key", k}); };
    auto type_line = [&](const std::string& line) {
        run_tool({"xdotool", "type", "--delay", "15", line});
        key("Return");
    };
    // Keys typed before the terminal has the focus go nowhere: type until the shell answers.
    ASSERT_TRUE(display.wait_until([&] {
        key("ctrl+u");
        type_line("touch ~/ready");
        return display.wait_until_for(5s, [&] { return exists("ready"); });
    })) << program.err();

    // A megabyte on one line, read by `head` with the terminal raw: every byte arrives, in time.
    std::string big;
    for (std::size_t i = 0; big.size() < (1u << 20); ++i) big += "line-" + std::to_string(i) + ":abcdefghijklmnopqrstuvwxyz|";
    big.resize(1u << 20);
    type_line("stty raw -echo; head -c 1048576 > ~/pasted; stty sane; touch ~/pasted-done");
    ASSERT_TRUE(display.wait_until([&] { return any_named(descendants(program.pid()), "head"); }));
    {
        auto held = copy_elsewhere(d, dir, "clipboard", big);
        auto start = std::chrono::steady_clock::now();
        key("ctrl+v");
        ASSERT_TRUE(display.wait_until([&] { return exists("pasted-done"); })) << program.err();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("a paste of 1 MiB from another program reached the shell in %lld ms\n", static_cast<long long>(ms.count()));
        EXPECT_TRUE(read_file(home / "pasted") == big) << "the pasted megabyte differs";
    }

    // Several lines wait for the question: Escape drops them, Tab Tab Enter (to "Paste") sends them.
    auto question_shown = [&](std::size_t before) { return screenshot(d, w).count(255, 103, 0) > before + 1000; };
    {
        auto held = copy_elsewhere(d, dir, "clipboard", "touch ~/multi-1\ntouch ~/multi-2\n");
        std::size_t orange = screenshot(d, w).count(255, 103, 0);
        key("ctrl+v");
        ASSERT_TRUE(display.wait_until([&] { return question_shown(orange); })) << "no paste question";
        EXPECT_FALSE(exists("multi-1"));
        key("Escape");
        ASSERT_TRUE(display.wait_until([&] { return !question_shown(orange); }));
        type_line("touch ~/after-cancel");
        ASSERT_TRUE(display.wait_until([&] { return exists("after-cancel"); }));
        EXPECT_FALSE(exists("multi-1"));
        key("ctrl+v");
        ASSERT_TRUE(display.wait_until([&] { return question_shown(orange); }));
        key("Tab");
        key("Tab");
        key("Return");
        // bash takes a bracketed paste into its line and runs it on the next Enter.
        EXPECT_TRUE(display.wait_until_for(20s, [&] {
            key("Return");
            return display.wait_until_for(1s, [&] { return exists("multi-1") && exists("multi-2"); });
        }));
    }

    // Shift+Insert, a right-click on the terminal, and a middle-click (the primary selection).
    const std::string term_x = std::to_string(g.x + 700), term_y = std::to_string(g.y + 400);
    struct Way {
        const char* selection;
        const char* file;
        std::function<void()> paste;
    };
    const Way ways[] = {
        {"clipboard", "shift-insert", [&] { key("shift+Insert"); }},
        {"clipboard", "right-click", [&] { run_tool({"xdotool", "mousemove", term_x, term_y, "click", "3"}); }},
        {"primary", "middle-click", [&] { run_tool({"xdotool", "mousemove", term_x, term_y, "click", "2"}); }},
    };
    for (const Way& way : ways) {
        auto held = copy_elsewhere(d, dir, way.selection, std::string("touch ~/") + way.file);
        way.paste();
        display.wait_until_for(10s, [&] {
            key("Return");
            return display.wait_until_for(1s, [&] { return exists(way.file); });
        });
        EXPECT_TRUE(exists(way.file)) << way.file << " did not paste";
    }

    // A right-click outside the terminal (on the sidebar) opens no menu of WebKit's.
    int windows = shown_windows(d);
    run_tool({"xdotool", "mousemove", std::to_string(g.x + 80), std::to_string(g.y + 400), "click", "3"});
    EXPECT_FALSE(display.wait_until_for(2s, [&] { return shown_windows(d) != windows; })) << "a menu opened";
    key("Escape");

    // The saved host's tab, whose session listens on the forward's port. Sockets are counted in
    // the program and every process it started (the web engine's among them, which would keep
    // what it inherited).
    auto sockets_held = [&](const std::function<bool(const TcpSocket&)>& which) {
        std::vector<TcpSocket> held = tcp_sockets_of(program.pid());
        for (auto& [p, name] : descendants(program.pid())) {
            auto more = tcp_sockets_of(p);
            held.insert(held.end(), more.begin(), more.end());
        }
        return std::count_if(held.begin(), held.end(), which);
    };
    // Whether anything on the machine listens on the forward's port, as ss sees it.
    auto forward_port_listened_on = [&] {
        return !vrlq::test::run("ss -Hltn 'sport = :" + std::to_string(forward_port) + "'").out.empty();
    };
    auto to_server = [&](const TcpSocket& s) { return s.remote_port == sshd.port(); };
    auto forward_listener = [&](const TcpSocket& s) { return s.listening && s.local_port == forward_port; };
    ASSERT_TRUE(display.wait_until([&] {
        if (sockets_held(to_server) > 0 && sockets_held(forward_listener) > 0) return true;
        run_tool({"xdotool", "mousemove", std::to_string(g.x + 80), std::to_string(g.y + kFirstSavedHostY),
                  "click", "--repeat", "2", "--delay", "80", "1"});
        return display.wait_until_for(5s, [&] { return sockets_held(to_server) > 0 && sockets_held(forward_listener) > 0; });
    }))
        << "no SSH session with its forward; " << program.err();

    // The page's process dies: the shell its tab ran is closed with its terminal, the SSH session
    // with its connection and its forward's listener, and the new page opens a new shell.
    auto children = descendants(program.pid());
    auto shells = [&] {
        int n = 0;
        for (auto& [p, name] : descendants(program.pid())) n += name == "bash";
        return n;
    };
    ASSERT_TRUE(any_named(children, "bash"));
    EXPECT_GT(open_terminals(program.pid()), 0);
    pid_t web = 0;
    for (auto& [p, name] : children)
        if (name.starts_with("WebKitWebProces")) web = p;
    ASSERT_NE(web, 0);
    kill(web, SIGKILL);
    EXPECT_TRUE(display.wait_until([&] { return shells() == 0 && open_terminals(program.pid()) == 0; }))
        << "the old page's shells still run: " << shells() << " shells, " << open_terminals(program.pid()) << " terminals";
    EXPECT_TRUE(display.wait_until([&] {
        return sockets_held(to_server) == 0 && sockets_held(forward_listener) == 0 && !forward_port_listened_on();
    })) << "the old page's SSH session still holds " << sockets_held(to_server) << " connections and "
        << sockets_held(forward_listener) << " listeners; ss: "
        << vrlq::test::run("ss -Hltnp 'sport = :" + std::to_string(forward_port) + "'").out;
    EXPECT_TRUE(open_first_shell(display, program, w, /*saved_hosts=*/1)) << "the new page opens no shell; " << program.err();
    EXPECT_GT(open_terminals(program.pid()), 0);

    XCloseDisplay(d);
    display.close(w);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

}  // namespace

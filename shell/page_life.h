#pragma once
// The page's life: the back end's states are made before the first page's first call; the first
// page settles; a page whose process died takes what it opened with it, and a new page after it
// starts with nothing of the old one's.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace vrlq {
class App;
}

namespace vrlq::shell {

class PageLife {
public:
    // `user_umask` goes back in force once the first page is committed; `drop_owed` forgets what
    // was owed to a page that a new one replaced.
    PageLife(App& app, std::optional<mode_t> user_umask, std::function<void()> drop_owed)
        : app_(app), user_umask_(user_umask), drop_owed_(std::move(drop_owed)) {}

    // Makes the back end's states on a thread of their own.
    void start_setup();
    void await_setup();

    // GTK main thread only: the page's process ended (the page is then loaded again) or a new
    // document was committed.
    void process_ended();
    void committed();

    // A reload, back or forward now would empty the page (only a crashed page is loaded again).
    bool settled() const { return generation_ > 0 && !reloading_; }
    // Which page this is, from any thread: answers owed to an earlier page go nowhere.
    std::uint64_t generation() const { return generation_.load(); }

private:
    App& app_;
    std::optional<mode_t> user_umask_;  // until the first page is committed
    std::function<void()> drop_owed_;
    std::atomic<std::uint64_t> generation_{0};
    std::thread setup_;  // joined before the first page's calls (committed) or at the end
    bool reloading_ = false;  // the page's process ended and the page is loaded again
};

}  // namespace vrlq::shell

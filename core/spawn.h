#pragma once
// Programs this one starts (local shells, the restart through pkexec, xauth, the browser a link
// opens in). This program raises its own soft descriptor limit at start-up, for its many
// connections; a program started with that limit (524288 on many desktops) breaks where it uses
// select() and is slow where it closes every descriptor, so each gets back the limit this program
// was started with. Each also starts with every signal at its default and unblocked, and with no
// descriptor of ours but those it is handed.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vrlq {

// Once at start-up, before any program is started: keeps the soft limit as it was, then raises it to the hard one.
void raise_descriptor_limit();
// The limit this program was started with, for a child between fork and exec (async-signal-safe);
// nothing when the limit was never raised.
void restore_descriptor_limit() noexcept;

struct SpawnPlan {
    std::string program;  // a path, or a name looked up in PATH
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> environment;  // none: this process's own
    std::string dir;                                      // empty: this process's own
    // The standard descriptors. A terminal makes the program the leader of a new session with that
    // terminal as its controlling one, on 0, 1 and 2. Else `output`, when given, is its standard
    // output, with standard input and error on /dev/null; else it shares ours.
    std::string terminal;
    int output = -1;
};

// Starts the program without copying this large process's memory map (as fork would, tens of ms):
// the child shares it, as posix_spawn's does, until it runs the program. The process id; -1 with
// `error` (an errno value) set when the program could not run.
pid_t spawn_program(const SpawnPlan& plan, int& error);

}  // namespace vrlq

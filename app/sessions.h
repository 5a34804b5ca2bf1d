#pragma once
// Terminal sessions: the session commands (open, write, resize, acknowledge, close), the prompt
// answer and the lists of local shells and serial ports. The parts live beside this file:
// open_spec (the open request), session_opener, transports, output_pump, session_events.
#include "core/json.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vrlq {

class App;
class CommandTable;
struct SessionRegistry;
namespace ssh {
class Connection;
}

void register_session_commands(CommandTable& t);
// The machine's local shells as `local_shells` answers them: [{id, label, elevated}].
Json local_shell_list();
// The live SSH connection under the open session `id`, for the commands that run over it (files,
// remote commands). Throws Error: `not_open` (the command's own words) when no SSH session `id` is
// open, ssh::kConnectionClosed when it is but its connection has ended (the server dropped it, or
// the session ended by itself and the tab is still there).
asio::awaitable<std::shared_ptr<ssh::Connection>> session_ssh_connection(SessionRegistry& reg, const std::string& id,
                                                                         std::string not_open);
// Closes every registered session and waits for the closes to finish (at exit).
void close_all_sessions(App& app);
// No answer to a question can come any more (the bridge host's input has ended): every question
// waiting for the user, and every later one, is cancelled, so the opens waiting on them end.
void cancel_all_questions(App& app);

}  // namespace vrlq

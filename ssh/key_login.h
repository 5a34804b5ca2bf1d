#pragma once
// The two key-based login methods of an SSH connection: the keys of the running SSH agent, and
// a private key file (with its OpenSSH certificate when one lies beside it). Both run on the
// connect task; libssh work goes to the connection's owner thread. Failures are Auth errors.
#include "proto/prompts.h"
#include "proto/launch.h"
#include "ssh/connection.h"

#include <asio/awaitable.hpp>

#include <string>

namespace vrlq::ssh {

// Accepted, partly accepted (the server wants another method too), or an error (an agent that
// is missing, empty or whose keys are all refused).
asio::awaitable<Connection::AuthResult> log_in_with_agent(Connection& c, const std::string& user);

// Accepted, partly accepted, refused by the server, or an error (an unreadable key file, a wrong
// passphrase). A key file other users can read gets a notice in the tab through `events`.
asio::awaitable<Connection::AuthResult> log_in_with_key_file(Connection& c, const std::string& user,
                                                             CredentialSource& creds, const AuthMethod& method,
                                                             const EventSender& events);

}  // namespace vrlq::ssh

#include "ssh/key_login.h"

#include "core/diagnostic.h"
#include "ssh/auth/agent_client.h"
#include "ssh/algorithms.h"
#include "ssh/connection.h"
#include "ssh/auth/key_file.h"

#include <openssl/crypto.h>

namespace vrlq::ssh {

namespace {

SessionError auth_error(const std::string& text) { return SessionError(SessionError::Kind::Auth, text); }

// Owner thread: lists the agent's keys with our client (so an empty or broken agent is named
// plainly), then lets libssh offer them in the agent's order; libssh asks the same agent for
// each signature.
Connection::AuthResult agent_login(Connection& c, const std::string& user) {
    std::string socket;
    std::size_t listed = 0;
    try {
        socket = agent_socket_path();
        listed = AgentConnection::open_at(socket).list_identities().size();
    } catch (const AgentError& e) {
        throw auth_error(e.what());
    }
    ssh_session s = c.session();
    if (ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, socket.c_str()) != SSH_OK) throw auth_error(libssh_error(s));
    int rc = ssh_userauth_agent(s, user.c_str());
    if (rc == SSH_AUTH_SUCCESS) return Connection::AuthResult::Accepted;
    if (rc == SSH_AUTH_PARTIAL) return Connection::AuthResult::Partial;
    if (rc == SSH_AUTH_ERROR) {
        if (!ssh_is_connected(s)) throw auth_error("the connection went away mid-authentication");
        throw auth_error(AgentError::cannot_sign(libssh_error(s)).what());
    }
    throw auth_error(AgentError::all_rejected(listed).what());
}

void wipe(std::optional<std::string>& secret) {
    if (secret) OPENSSL_cleanse(secret->data(), secret->size());
    secret.reset();
}

}  // namespace

asio::awaitable<Connection::AuthResult> log_in_with_agent(Connection& c, const std::string& user) {
    auto job = [&c, user] { return agent_login(c, user); };
    co_return co_await c.owner->run(std::move(job));
}

asio::awaitable<Connection::AuthResult> log_in_with_key_file(Connection& c, const std::string& user,
                                                             CredentialSource& creds, const AuthMethod& method,
                                                             const EventSender& events) {
    KeyFile file;
    try {
        auto read = [path = method.path] { return read_key_file(path); };
        file = co_await c.owner->run(std::move(read));
    } catch (const KeyFileError& e) {
        throw auth_error(e.what());
    }
    if (file.readable_by_others) {
        SessionEvent notice = event::Output{notice_bytes(NoticeColour::Yellow, "[ssh] other users can read the key file " +
                                                                                   method.path + " \u2014 run `chmod 600 " +
                                                                                   method.path + "` (OpenSSH refuses such keys)")};
        (void)events.try_send(notice);
    }

    // A key whose headers say it is not encrypted gets no passphrase question; the others do. A
    // passphrase counts as right when the key decodes with it; a stored one that does not is asked
    // of the user once more.
    const bool ask = method.passphrase_ref && file.may_need_passphrase;
    SshKeyPtr key;
    for (int attempt = 0; !key; ++attempt) {
        std::optional<std::string> passphrase;
        if (ask) {
            std::string ref = *method.passphrase_ref;
            passphrase = co_await creds.secret(std::move(ref));
        }
        const bool handed_out = passphrase.has_value();
        std::optional<std::string> failure;
        try {
            auto decode = [&file, &passphrase] { return decode_key_file(file, passphrase); };
            key = co_await c.owner->run(std::move(decode));
        } catch (const KeyFileError& e) {
            failure = e.what();
        }
        wipe(passphrase);
        if (handed_out) {
            std::string ref = *method.passphrase_ref;
            auto after = co_await creds.report(std::move(ref), failure ? SecretVerdict::Refused : SecretVerdict::Accepted);
            if (failure && after == AfterRefusal::AskUser && attempt == 0) continue;
        }
        if (failure) throw auth_error(*failure);
    }
    if (is_security_key(key.get())) throw auth_error(KeyFileError::security_key(method.path).what());

    // libssh chooses rsa-sha2-512 for an RSA key when the server takes it.
    auto log_in = [&c, user, path = method.path, k = key.get()] {
        if (auto cert = attach_certificate(path, k)) print_diagnostic("using certificate " + *cert);
        return c.auth_result(ssh_userauth_publickey(c.session(), user.c_str(), k));
    };
    co_return co_await c.owner->run(std::move(log_in));
}

}  // namespace vrlq::ssh

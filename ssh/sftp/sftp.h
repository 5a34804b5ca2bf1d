#pragma once
// The SFTP version 3 client of one SSH session: a subsystem channel on the session's connection,
// served on the connection's owner thread beside the terminal, with request ids, a deadline per
// request and many requests in flight. Commands on the runtime await replies; nothing here blocks
// the owner thread.
#include "core/error.h"
#include "ssh/sftp/sftp_packets.h"

#include <asio.hpp>

#include <atomic>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::ssh {

class Connection;
class SftpChannel;

// The one error of file operations; its text is what the page shows.
class SftpError : public Error {
public:
    using Error::Error;
    // The channel, the subsystem or the version exchange failed.
    static SftpError start(const std::string& cause) { return SftpError("could not start SFTP on this server: " + cause); }
    // `op` is a fixed lower-case word ("listing", "renaming", …).
    static SftpError op(std::string_view op, std::string_view path, const std::string& cause) {
        return SftpError(std::string(op) + " failed for `" + std::string(path) + "`: " + cause);
    }
    // A transfer's read of file contents (local or remote) failed.
    static SftpError read(std::string_view path, const std::string& cause) {
        return SftpError("could not read `" + std::string(path) + "`: " + cause);
    }
    // A transfer's write of file contents (local or remote, the part and its move into place) failed.
    static SftpError write(std::string_view path, const std::string& cause) {
        return SftpError("could not write `" + std::string(path) + "`: " + cause);
    }
};

// A request that got no usable answer: time-out, closed channel, broken reply. The text is the cause.
class RequestFailed : public Error {
public:
    using Error::Error;
};

// The one reply to one request, completed on the owner thread and awaited on the runtime.
class PendingReply {
public:
    // Any thread; the first outcome wins.
    void complete(sftp::Reply reply);
    void fail(const std::string& cause);
    // The reply, once; throws RequestFailed.
    asio::awaitable<sftp::Reply> wait();
    // Whether wait() would resume at once.
    bool ready();

private:
    void finish(std::optional<sftp::Reply> reply, std::string cause);
    // The outcome once done; the reply moves out, so wait() is awaited once.
    sftp::Reply take();

    std::mutex m_;
    bool done_ = false;
    std::optional<sftp::Reply> reply_;
    std::string cause_;
    std::function<void()> resume_;
};

// Builds one request packet for a request id (the client builds it with 0 and numbers it itself).
using RequestBuilder = std::function<sftp::Bytes(std::uint32_t id)>;

class SftpClient {
public:
    // Opens the subsystem channel and exchanges versions (and limits when the server offers
    // them); throws SftpError::start.
    static asio::awaitable<std::shared_ptr<SftpClient>> open(std::shared_ptr<Connection> conn);
    // Closes the channel; pending requests fail.
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;

    // One request; the reply is awaited with `wait()`. Requests go out in the order sent.
    std::shared_ptr<PendingReply> send(RequestBuilder build);
    // The same for a whole request packet built with id 0 (the client gives it its id).
    std::shared_ptr<PendingReply> send_packet(sftp::Bytes packet);
    // send and wait; throws RequestFailed.
    asio::awaitable<sftp::Reply> request(RequestBuilder build);

    const sftp::ServerExtensions& extensions() const { return extensions_; }
    // What one READ asks for and one WRITE carries.
    std::uint32_t read_length() const { return sftp::read_length(limits_); }
    std::uint32_t write_length() const { return sftp::write_length(limits_); }

    // The operations of the file commands; each throws SftpError::op with its op word.
    asio::awaitable<std::string> home();
    // Reads the directory `path` to its end, handing each entry to `take` as it arrives (the
    // caller keeps only what it needs). `take` may stop the listing by throwing Error, whose text
    // becomes the cause of the listing's SftpError.
    using NameSink = std::function<void(sftp::NameEntry&&)>;
    asio::awaitable<void> list(std::string path, NameSink take);
    asio::awaitable<void> mkdir(std::string path);
    asio::awaitable<void> remove_file(std::string path);
    asio::awaitable<void> remove_dir(std::string path);
    asio::awaitable<void> rename(std::string from, std::string to);

    // Ends the listings in progress and refuses later ones, with "the files panel was closed":
    // the panel that used this client let go of it. Transfers go on.
    void end_listings() { listings_ended_ = true; }

    // Which of `paths` lead to a directory, symbolic links followed (STAT requests, many in
    // flight); false where the server cannot say.
    asio::awaitable<std::vector<bool>> lead_to_directories(std::vector<std::string> paths);
    // The attributes of `path`, or of an open file's handle; none on any failure.
    asio::awaitable<std::optional<sftp::Attrs>> stat(std::string path);
    asio::awaitable<std::optional<sftp::Attrs>> fstat(std::string handle);
    // What becomes of a file this login creates: its owner's uid and the permissions a new file
    // gets past the server's umask; the same for the whole session, once a transfer learned them.
    struct NewFiles {
        std::uint32_t uid, mode;
    };
    std::optional<NewFiles> new_files() const {
        std::lock_guard lk(new_files_m_);
        return new_files_;
    }
    void remember_new_files(NewFiles found) {
        std::lock_guard lk(new_files_m_);
        new_files_ = found;
    }
    // An open file's handle (`attrs` for a file it creates); throws SftpError::op with `op` and `path`.
    asio::awaitable<std::string> open_file(std::string path, std::uint32_t flags, std::string_view op,
                                           sftp::Attrs attrs = {});
    // Sends CLOSE for a handle without waiting for its answer.
    void close_file(const std::string& handle);

    // A request whose failure or unexpected answer becomes SftpError::op(op, path, cause).
    asio::awaitable<sftp::Reply> call(std::string_view op, std::string_view path, RequestBuilder build);
    // `reply` must be a status OK; otherwise SftpError::op.
    static void expect_ok(std::string_view op, std::string_view path, const sftp::Reply& reply);
    // The cause text of a reply that is not the one asked for.
    static std::string cause_of(const sftp::Reply& reply);

private:
    explicit SftpClient(std::shared_ptr<Connection> conn);

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<SftpChannel> channel_;
    sftp::ServerExtensions extensions_;
    sftp::Limits limits_;
    std::atomic<bool> listings_ended_ = false;
    mutable std::mutex new_files_m_;
    std::optional<NewFiles> new_files_;
};

}  // namespace vrlq::ssh

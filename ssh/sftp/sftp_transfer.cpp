#include "ssh/sftp/sftp_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>

namespace vrlq::ssh {

namespace {

using namespace sftp;

constexpr const char* kPartSuffix = ".part";
constexpr const char* kNoteSuffix = ".source";
// Bytes of file data in flight at once: enough to keep a long round trip busy.
constexpr std::uint64_t kBytesInFlight = 16 * 1024 * 1024;
// The most bytes one job on the blocking pool reads from or writes to the local disk.
constexpr std::uint64_t kLocalBatch = 4 * 1024 * 1024;

std::size_t requests_in_flight(std::uint32_t per_request) {
    return std::max<std::size_t>(2, kBytesInFlight / per_request);
}

// What a part was staged from: the source's size and modification time when the transfer began.
std::string source_note(std::uint64_t size, std::uint64_t mtime) {
    return "size " + std::to_string(size) + " mtime " + std::to_string(mtime) + "\n";
}

// One local file descriptor, closed with its last owner.
struct LocalFile {
    int fd = -1;
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    ~LocalFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `count` chunks of `length` bytes from `offset` on, fewer at the end of the file (the
// last one may be short); throws SftpError::read.
struct ReadLocal {
    std::shared_ptr<LocalFile> file;
    std::uint64_t offset;
    std::uint32_t length;
    std::size_t count;
    std::string path;
    std::vector<Bytes> operator()() const {
        std::vector<Bytes> chunks;
        for (std::uint64_t at = offset; chunks.size() < count; at += length) {
            Bytes data(length);
            std::size_t got = 0;
            while (got < length) {
                ssize_t n = ::pread(file->fd, data.data() + got, length - got, static_cast<off_t>(at + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw SftpError::read(path, os_error_text(errno));
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == 0) break;
            data.resize(got);
            chunks.push_back(std::move(data));
            if (got < length) break;
        }
        return chunks;
    }
};

// Appends every chunk in order; throws SftpError::read with the path. (Blocking jobs return a value.)
struct WriteLocal {
    std::shared_ptr<LocalFile> file;
    std::vector<std::string> chunks;
    std::string path;
    bool operator()() const {
        for (const auto& data : chunks) {
            std::size_t put = 0;
            while (put < data.size()) {
                ssize_t n = ::write(file->fd, data.data() + put, data.size() - put);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw SftpError::read(path, os_error_text(errno));
                put += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
};

// ---- remote side ----

// A small remote file's text; none when it cannot be read.
asio::awaitable<std::optional<std::string>> read_remote_note(SftpClient& c, std::string path) {
    std::string h;
    std::optional<std::string> text;
    try {
        h = co_await c.open_file(path, kOpenRead, "reading");
        RequestBuilder read = [h](std::uint32_t id) { return encode_read(id, h, 0, 4096); };
        auto reply = co_await c.request(std::move(read));
        if (auto* d = std::get_if<Data>(&reply)) text = d->data;
    } catch (const Error&) {
    }
    if (!h.empty()) c.close_file(h);
    co_return text;
}

// Best effort: a note that cannot be written only means that the part will not be continued.
asio::awaitable<void> write_remote_note(SftpClient& c, std::string path, std::string text) {
    std::string h;
    try {
        h = co_await c.open_file(path, kOpenWrite | kOpenCreate | kOpenTruncate, "writing");
        RequestBuilder write = [h, text](std::uint32_t id) {
            return encode_write(id, h, 0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        };
        co_await c.request(std::move(write));
    } catch (const Error&) {
    }
    if (!h.empty()) c.close_file(h);
}

// A removal whose outcome does not matter.
asio::awaitable<void> remove_quietly(SftpClient& c, std::string path) {
    RequestBuilder remove = [path](std::uint32_t id) { return encode_remove(id, path); };
    try {
        co_await c.request(std::move(remove));
    } catch (const RequestFailed&) {
    }
}

// ---- local side of a download ----

struct DownloadStart {
    std::string part, note;
    std::uint64_t total;
    std::optional<std::string> source;  // the note this source would have; none when not known
    std::shared_ptr<LocalFile> file;

    // Opens the part (continued or new) and returns the bytes already in it.
    std::uint64_t operator()() const {
        std::uint64_t offset = 0;
        struct stat st {};
        if (source && total > 0 && ::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uint64_t>(st.st_size) < total) {
            std::ifstream in(note, std::ios::binary);
            std::stringstream kept;
            kept << in.rdbuf();
            if (in && kept.str() == *source) offset = static_cast<std::uint64_t>(st.st_size);
        }
        if (offset > 0) {
            file->fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (file->fd < 0) throw SftpError::read(part, os_error_text(errno));
            return offset;
        }
        ::unlink(note.c_str());
        file->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file->fd < 0) throw SftpError::read(part, os_error_text(errno));
        if (source) write_note();
        return 0;
    }

    // Best effort, as for uploads.
    void write_note() const {
        int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        bool ok = ::write(fd, source->data(), source->size()) == static_cast<ssize_t>(source->size());
        ::close(fd);
        if (!ok) ::unlink(note.c_str());
    }
};

// Flushes the part to disk and renames it onto the target.
struct DownloadFinish {
    std::shared_ptr<LocalFile> file;
    std::string part, note, local;
    bool operator()() const {
        if (::fsync(file->fd) != 0) throw SftpError::read(part, os_error_text(errno));
        int fd = std::exchange(file->fd, -1);
        if (::close(fd) != 0) throw SftpError::read(part, os_error_text(errno));
        if (::rename(part.c_str(), local.c_str()) != 0) throw SftpError::read(local, os_error_text(errno));
        ::unlink(note.c_str());
        return true;
    }
};

struct OpenSource {
    std::shared_ptr<LocalFile> file;
    std::string path;
    // The source's note (size and modification time in nanoseconds) and its size.
    std::pair<std::string, std::uint64_t> operator()() const {
        file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file->fd < 0) throw SftpError::read(path, os_error_text(errno));
        struct stat st {};
        if (::fstat(file->fd, &st) != 0) throw SftpError::read(path, os_error_text(errno));
        if (S_ISDIR(st.st_mode)) throw SftpError::read(path, os_error_text(EISDIR));
        auto size = static_cast<std::uint64_t>(st.st_size);
        auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
        return {source_note(size, mtime), size};
    }
};

}  // namespace

void TransferProgress::report(std::uint64_t done, std::uint64_t total) {
    std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (done < total && percent == last_percent_) return;
    last_percent_ = percent;
    emit_(done, total);
}

bool has_dot_component(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (part == "." || part == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

asio::awaitable<std::uint64_t> upload(SftpClient& c, Runtime& rt, std::string local, std::string remote,
                                      TransferProgress& progress) {
    const std::string part = remote + kPartSuffix, note = part + kNoteSuffix;
    auto file = std::make_shared<LocalFile>();
    OpenSource open_source{file, local};
    auto [source, total] = co_await run_blocking(rt, std::move(open_source));

    std::uint64_t offset = 0;
    auto staged = co_await c.stat(part);
    if (staged && staged->size && *staged->size > 0 && *staged->size < total &&
        co_await read_remote_note(c, note) == source)
        offset = *staged->size;

    std::string handle;
    if (offset > 0) {
        handle = co_await c.open_file(part, kOpenWrite | kOpenCreate, "reopening");
    } else {
        co_await remove_quietly(c, note);
        handle = co_await c.open_file(part, kOpenWrite | kOpenCreate | kOpenTruncate, "creating");
        co_await write_remote_note(c, note, source);
    }

    std::uint64_t done = offset;
    std::optional<SftpError> failed;
    try {
        const std::uint32_t chunk = c.write_length();
        const std::size_t most = requests_in_flight(chunk);
        std::deque<std::pair<std::shared_ptr<PendingReply>, std::size_t>> in_flight;
        std::uint64_t next = offset;
        bool source_ended = false;
        for (;;) {
            // Each answer is replaced at once: waiting to read several together slows long round trips.
            while (!source_ended && in_flight.size() < most) {
                std::size_t want = std::min<std::size_t>(most - in_flight.size(), std::max<std::uint64_t>(1, kLocalBatch / chunk));
                ReadLocal read{file, next, chunk, want, local};
                std::vector<Bytes> chunks = co_await run_blocking(rt, std::move(read));
                source_ended = chunks.size() < want || chunks.back().size() < chunk;
                for (const auto& data : chunks) {
                    in_flight.emplace_back(c.send_packet(encode_write(0, handle, next, data)), data.size());
                    next += data.size();
                }
            }
            if (in_flight.empty()) break;
            auto [pending, n] = std::move(in_flight.front());
            in_flight.pop_front();
            Reply reply;
            try {
                reply = co_await pending->wait();
            } catch (const RequestFailed& e) {
                throw SftpError::read(part, e.what());
            }
            auto* status = std::get_if<Status>(&reply);
            if (!status || status->code != kOk) throw SftpError::read(part, SftpClient::cause_of(reply));
            done += n;
            progress.report(done, std::max(total, done));
        }
        if (c.extensions().fsync) {
            RequestBuilder sync = [handle](std::uint32_t id) { return encode_fsync(id, handle); };
            Reply reply;
            try {
                reply = co_await c.request(std::move(sync));
            } catch (const RequestFailed& e) {
                throw SftpError::read(part, e.what());
            }
            auto* status = std::get_if<Status>(&reply);
            if (!status || status->code != kOk) throw SftpError::read(part, SftpClient::cause_of(reply));
        }
    } catch (const SftpError& e) {
        failed = e;
    }
    c.close_file(handle);
    if (failed) throw *failed;

    co_await remove_quietly(c, remote);
    constexpr std::string_view finishing = "finishing the upload of";
    RequestBuilder rename = [part, remote](std::uint32_t id) { return encode_rename(id, part, remote); };
    SftpClient::expect_ok(finishing, remote, co_await c.call(finishing, remote, std::move(rename)));
    co_await remove_quietly(c, note);
    co_return done;
}

asio::awaitable<std::uint64_t> download(SftpClient& c, Runtime& rt, std::string remote, std::string local,
                                        TransferProgress& progress) {
    if (has_dot_component(local))
        throw SftpError("the download target `" + local + "` has a \".\" or \"..\" component");
    const std::string part = local + kPartSuffix, note = part + kNoteSuffix;
    auto attrs = co_await c.stat(remote);
    std::uint64_t total = attrs && attrs->size ? *attrs->size : 0;
    std::optional<std::string> source;
    if (attrs && attrs->size && attrs->atime_mtime) source = source_note(*attrs->size, attrs->atime_mtime->second);

    std::string handle = co_await c.open_file(remote, kOpenRead, "opening");
    auto file = std::make_shared<LocalFile>();
    std::uint64_t done = 0;
    std::optional<SftpError> failed;
    try {
        DownloadStart start{part, note, total, source, file};
        done = co_await run_blocking(rt, std::move(start));
        const std::uint32_t chunk = c.read_length();
        const std::size_t most = requests_in_flight(chunk);
        struct Read {
            std::shared_ptr<PendingReply> reply;
            std::uint64_t offset;
            std::uint32_t length;
        };
        auto ask = [&](std::uint64_t offset, std::uint32_t length) {
            RequestBuilder read = [handle, offset, length](std::uint32_t id) { return encode_read(id, handle, offset, length); };
            return Read{c.send(std::move(read)), offset, length};
        };
        std::deque<Read> in_flight;
        std::uint64_t next = done;
        // Past the size read at the start, one read at a time finds the end (or growth).
        auto refill = [&] {
            while (in_flight.size() < most && (total == 0 || next < total || in_flight.empty())) {
                in_flight.push_back(ask(next, chunk));
                next += chunk;
            }
        };
        for (bool at_end = false; !at_end;) {
            // Replies that have already arrived go to the disk together.
            std::vector<std::string> batch;
            std::uint64_t batch_bytes = 0;
            do {
                refill();
                Read front = std::move(in_flight.front());
                in_flight.pop_front();
                Reply reply;
                try {
                    reply = co_await front.reply->wait();
                } catch (const RequestFailed& e) {
                    throw SftpError::read(remote, e.what());
                }
                auto* status = std::get_if<Status>(&reply);
                auto* data = std::get_if<Data>(&reply);
                if ((status && status->code == kEof) || (data && data->data.empty())) {
                    at_end = true;
                    break;
                }
                if (!data) throw SftpError::read(remote, SftpClient::cause_of(reply));
                std::size_t n = std::min<std::size_t>(data->data.size(), front.length);
                data->data.resize(n);
                batch.push_back(std::move(data->data));
                batch_bytes += n;
                // A short read: the rest of its range comes next, before the reads behind it.
                if (n < front.length) in_flight.push_front(ask(front.offset + n, front.length - static_cast<std::uint32_t>(n)));
            } while (batch_bytes < kLocalBatch && !in_flight.empty() && in_flight.front().reply->ready());
            if (batch.empty()) continue;
            if (!at_end) refill();  // the server reads on while the disk writes
            std::vector<std::uint64_t> sizes;
            for (const auto& b : batch) sizes.push_back(b.size());
            WriteLocal write{file, std::move(batch), part};
            co_await run_blocking(rt, std::move(write));
            for (auto n : sizes) {
                done += n;
                progress.report(done, std::max(total, done));
            }
        }
        DownloadFinish finish{file, part, note, local};
        co_await run_blocking(rt, std::move(finish));
    } catch (const SftpError& e) {
        failed = e;
    }
    c.close_file(handle);
    if (failed) throw *failed;
    co_return done;
}

}  // namespace vrlq::ssh

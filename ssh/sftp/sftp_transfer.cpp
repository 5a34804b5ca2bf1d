#include "ssh/sftp/sftp_transfer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>

namespace vrlq::ssh {

namespace {

using namespace sftp;

constexpr const char* kPartSuffix = ".part";
constexpr const char* kNoteSuffix = ".source";
// How many staging names beside one target are tried: "<target>.part", "<target>.2.part", …
constexpr int kStagingNames = 20;
// A note is a single short line; anything longer is not one of ours.
constexpr std::size_t kNoteMaxBytes = 4096;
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

// Whether `text` is a note this program writes ("size <n> mtime <n>\n"): a file of that name
// holding anything else is the user's, and is never replaced or removed.
bool is_our_note(std::string_view text) {
    auto number = [&](std::string_view word) {
        if (!text.starts_with(word)) return false;
        text.remove_prefix(word.size());
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        text.remove_prefix(digits);
        return digits > 0;
    };
    return number("size ") && number(" mtime ") && text == "\n";
}

// The note of a part whose source is not known: it matches no source, so its part is never continued.
const std::string kUnknownSource = "size 0 mtime 0\n";
// Why a staging file is given up after it was opened: the name no longer holds the file judged.
constexpr const char* kNoLongerOurs = "another account's file took its place";

// Whether a file found at a staging name may be taken as ours: a regular file of the user's that
// nobody else may write. What another account left in a folder both can write to (a shared
// folder) is theirs whatever it holds, and a file others may write is no longer only ours.
bool ours_alone(std::uint32_t mode, std::uint32_t uid, std::uint32_t me) {
    return (mode & kModeTypeMask) == kModeRegular && uid == me && (mode & 022) == 0;
}

// What is found at a staging path, without following a link.
struct Found {
    enum Kind { Absent, Ours, Other } kind;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // seconds, where it matters: to know a file opened again by name
};

enum class NoteWrite { Written, Exists, Failed };

// The staging name chosen for a transfer, and its note.
struct Staging {
    std::string part, note;
    std::uint64_t offset = 0;  // bytes of an earlier part that are kept
    bool part_exists = false;  // an earlier part of ours is there, to be emptied unless continued
    std::uint64_t part_mtime = 0;
};

// The file operations that choosing a staging name needs, on one side (remote or local). Their
// results are awaited into named values, never inside a condition: GCC 12 destroys the frame of a
// coroutine awaited in `if (!co_await …)` twice. What they find is judged with `ours_alone`, and
// judged again on the file opened before it is read or written.
class StagingSide {
public:
    virtual ~StagingSide() = default;
    virtual asio::awaitable<Found> look(std::string path) = 0;
    // The text of a small file of ours; none when it cannot be read or is not ours.
    virtual asio::awaitable<std::optional<std::string>> read_note(std::string path) = 0;
    // Writes a new note, never over an existing file.
    virtual asio::awaitable<NoteWrite> create_note(std::string path, std::string text) = 0;
    // Replaces the text of a note recognised as ours; false when it is not ours (any more).
    virtual asio::awaitable<bool> replace_note(std::string path, std::string text) = 0;
    virtual asio::awaitable<void> remove(std::string path) = 0;
};

// Picks where a transfer of `source` (its note text) to `target` stages. A staging name is used only when its note is ours or when neither the
// part nor the note exists: a file of the user's named like a part or a note, and any file of
// another account, is never continued, emptied, replaced or removed; the transfer stages under the
// next name instead. Our own part is continued when its note names this source and it holds less
// than `total` bytes.
asio::awaitable<Staging> choose_staging(StagingSide& side, std::string target, std::string source, std::uint64_t total) {
    for (int n = 1; n <= kStagingNames; ++n) {
        Staging s;
        s.part = n == 1 ? target + kPartSuffix : target + "." + std::to_string(n) + kPartSuffix;
        s.note = s.part + kNoteSuffix;
        Found note = co_await side.look(s.note);
        Found part = co_await side.look(s.part);
        if (note.kind == Found::Absent) {
            if (part.kind != Found::Absent) continue;  // a part without a note of ours is not ours
            NoteWrite wrote = co_await side.create_note(s.note, source);
            if (wrote == NoteWrite::Exists) continue;  // taken meanwhile
            co_return s;  // a note that cannot be written only means the part cannot be continued
        }
        if (note.kind != Found::Ours || note.size > kNoteMaxBytes || part.kind == Found::Other) continue;
        std::optional<std::string> text = co_await side.read_note(s.note);
        if (!text || !is_our_note(*text)) continue;
        s.part_exists = part.kind == Found::Ours;
        s.part_mtime = part.mtime;
        if (s.part_exists && *text == source && part.size > 0 && part.size < total) {
            s.offset = part.size;
            co_return s;
        }
        if (*text == source) co_return s;
        bool replaced = co_await side.replace_note(s.note, source);
        if (replaced) co_return s;
    }
    throw SftpError("every staging name beside `" + target + "` is taken by another file — remove the old `" +
                    target + kPartSuffix + "` files there");
}

// Removes the note once the part is in place, if it still is the one this transfer wrote.
asio::awaitable<void> remove_own_note(StagingSide& side, std::string note, std::string source) {
    Found found = co_await side.look(note);
    if (found.kind != Found::Ours) co_return;
    std::optional<std::string> text = co_await side.read_note(note);
    if (text == source) co_await side.remove(note);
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

// One chunk of the source as a WRITE request (built with request id 0), and its bytes of data.
struct WriteChunk {
    Bytes packet;
    std::size_t bytes = 0;
};

// Reads up to `count` chunks of `length` bytes from `offset` on, fewer at the end of the file (the
// last one may be short), each straight into its WRITE request; throws SftpError::read.
struct ReadLocal {
    std::shared_ptr<LocalFile> file;
    std::string handle;
    std::uint64_t offset;
    std::uint32_t length;
    std::size_t count;
    std::string path;
    std::vector<WriteChunk> operator()() const {
        std::vector<WriteChunk> chunks;
        for (std::uint64_t at = offset; chunks.size() < count; at += length) {
            Bytes packet = encode_write_header(0, handle, at, length);
            const std::size_t header = packet.size();
            packet.resize(header + length);
            std::size_t got = 0;
            while (got < length) {
                ssize_t n = ::pread(file->fd, packet.data() + header + got, length - got, static_cast<off_t>(at + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw SftpError::read(path, os_error_text(errno));
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == 0) break;
            if (got < length) {  // the end of the file: the header says what came
                Bytes shorter = encode_write_header(0, handle, at, got);
                std::copy(shorter.begin(), shorter.end(), packet.begin());
                packet.resize(header + got);
            }
            chunks.push_back({std::move(packet), got});
            if (got < length) break;
        }
        return chunks;
    }
};

// Appends every chunk in order; throws SftpError::write with the path. (Blocking jobs return a value.)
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
                if (n < 0) throw SftpError::write(path, os_error_text(errno));
                put += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
};

// ---- remote side ----

// A removal whose outcome does not matter.
asio::awaitable<void> remove_quietly(SftpClient& c, std::string path) {
    RequestBuilder remove = [path](std::uint32_t id) { return encode_remove(id, path); };
    try {
        co_await c.request(std::move(remove));
    } catch (const RequestFailed&) {
    }
}

// What becomes of a file this login creates (its owner's uid, its permissions past the umask):
// read from a file made for that beside `near` and removed at once, then kept by the client. The
// server's own answer about a file it has just created for this login, unlike the owner of the
// home folder, which may be anyone's (a chroot's is root's). None when the server cannot say or
// nothing may be created there.
asio::awaitable<std::optional<SftpClient::NewFiles>> new_files(SftpClient& c, std::string near) {
    if (auto known = c.new_files()) co_return known;
    std::array<std::uint8_t, 8> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) co_return std::nullopt;
    std::string probe = near + ".";
    for (std::uint8_t b : random) probe += "0123456789abcdef"[b >> 4], probe += "0123456789abcdef"[b & 15];
    std::string h;
    std::optional<Attrs> attrs;
    try {
        h = co_await c.open_file(probe, kOpenWrite | kOpenCreate | kOpenExclusive, "creating");
        attrs = co_await c.fstat(h);
    } catch (const SftpError&) {
    }
    if (h.empty()) co_return std::nullopt;
    c.close_file(h);
    co_await remove_quietly(c, probe);
    if (!attrs || !attrs->uid_gid || !attrs->permissions) co_return std::nullopt;
    SftpClient::NewFiles found{attrs->uid_gid->first, *attrs->permissions & 0777};
    c.remember_new_files(found);
    co_return found;
}

asio::awaitable<std::optional<std::uint32_t>> login_uid(SftpClient& c, std::string near) {
    std::optional<SftpClient::NewFiles> found = co_await new_files(c, near);
    if (!found) co_return std::nullopt;
    co_return found->uid;
}

class RemoteStaging final : public StagingSide {
public:
    explicit RemoteStaging(SftpClient& c) : c_(c) {}

    asio::awaitable<Found> look(std::string path) override {
        RequestBuilder lstat = [path](std::uint32_t id) { return encode_lstat(id, path); };
        Reply reply;
        try {
            reply = co_await c_.request(std::move(lstat));
        } catch (const RequestFailed&) {
            co_return Found{Found::Other};
        }
        if (auto* st = std::get_if<Status>(&reply); st && st->code == kNoSuchFile) co_return Found{Found::Absent};
        auto* a = std::get_if<AttrsReply>(&reply);
        if (!a) co_return Found{Found::Other};
        co_return co_await judge(a->attrs, path);
    }

    asio::awaitable<std::optional<std::string>> read_note(std::string path) override {
        std::string h;
        std::optional<std::string> text;
        try {
            h = co_await c_.open_file(path, kOpenRead, "reading");
            Found opened = co_await look_opened(h, path);
            if (opened.kind == Found::Ours) {
                RequestBuilder read = [h](std::uint32_t id) { return encode_read(id, h, 0, kNoteMaxBytes); };
                auto reply = co_await c_.request(std::move(read));
                if (auto* d = std::get_if<Data>(&reply)) text = d->data;
                else if (auto* st = std::get_if<Status>(&reply); st && st->code == kEof) text = "";
            }
        } catch (const Error&) {
        }
        if (!h.empty()) c_.close_file(h);
        co_return text;
    }

    asio::awaitable<NoteWrite> create_note(std::string path, std::string text) override {
        Attrs alone;
        alone.permissions = 0600;
        std::string h;
        bool ok = false;
        try {
            h = co_await c_.open_file(path, kOpenWrite | kOpenCreate | kOpenExclusive, "writing", alone);
            ok = co_await write_text(h, text);
        } catch (const Error&) {
        }
        if (!h.empty()) c_.close_file(h);
        if (!h.empty() && !ok) co_await remove(path);  // ours, but not a note: it must not stay
        if (ok) co_return NoteWrite::Written;
        if (!h.empty()) co_return NoteWrite::Failed;
        // SFTP has no "already exists" status: look again.
        Found found = co_await look(path);
        co_return found.kind == Found::Absent ? NoteWrite::Failed : NoteWrite::Exists;
    }

    // A new note in its place: opening the name to write would write through whatever it holds
    // by now (a link to a file of the user's elsewhere); a removal and an exclusive create never do.
    asio::awaitable<bool> replace_note(std::string path, std::string text) override {
        co_await remove(path);
        NoteWrite wrote = co_await create_note(path, text);
        co_return wrote == NoteWrite::Written;
    }

    asio::awaitable<void> remove(std::string path) override { co_await remove_quietly(c_, path); }

    // What an open handle is, judged as `look` judges a name (which may have changed hands since).
    asio::awaitable<Found> look_opened(std::string handle, std::string path) {
        std::optional<Attrs> attrs = co_await c_.fstat(handle);
        if (!attrs) co_return Found{Found::Other};
        co_return co_await judge(*attrs, path);
    }

private:
    asio::awaitable<Found> judge(Attrs attrs, std::string path) {
        if (!attrs.permissions || !attrs.uid_gid) co_return Found{Found::Other};
        std::optional<std::uint32_t> me = co_await login_uid(c_, path);
        if (!me || !ours_alone(*attrs.permissions, attrs.uid_gid->first, *me)) co_return Found{Found::Other};
        co_return Found{Found::Ours, attrs.size.value_or(0), attrs.atime_mtime ? attrs.atime_mtime->second : 0};
    }

    // Makes an open file hold exactly `text`.
    asio::awaitable<bool> write_text(std::string h, std::string text) {
        RequestBuilder write = [h, text](std::uint32_t id) {
            return encode_write(id, h, 0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        };
        auto reply = co_await c_.request(std::move(write));
        auto* st = std::get_if<Status>(&reply);
        co_return st && st->code == kOk;
    }

    SftpClient& c_;
};

// ---- what an upload replaces ----

// The most symbolic links followed from a transfer's target, as Linux's own path walk allows.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kFinishing = "finishing the upload of";
constexpr std::string_view kResolvingLink = "resolving the link";
constexpr std::string_view kWriting = "writing";

// Where an upload's bytes go: the target, or the file its symbolic links lead to (the links
// stay), and the attributes of the regular file there (its permission bits the new file keeps).
struct UploadTarget {
    std::string path;
    std::optional<std::uint32_t> kept_mode;
    Attrs existing;
};

asio::awaitable<UploadTarget> resolve_upload_target(SftpClient& c, std::string remote) {
    std::string path = remote;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        RequestBuilder lstat = [path](std::uint32_t id) { return encode_lstat(id, path); };
        Reply reply;
        try {
            reply = co_await c.request(std::move(lstat));
        } catch (const RequestFailed&) {
            co_return UploadTarget{path, {}, {}};  // the next request says what went wrong
        }
        auto* a = std::get_if<AttrsReply>(&reply);
        if (!a || !a->attrs.permissions) co_return UploadTarget{path, {}, {}};  // nothing there yet
        const std::uint32_t mode = *a->attrs.permissions;
        if ((mode & kModeTypeMask) == kModeRegular) co_return UploadTarget{path, mode & 0777, a->attrs};
        if ((mode & kModeTypeMask) != kModeSymlink) co_return UploadTarget{path, {}, {}};
        RequestBuilder readlink = [path](std::uint32_t id) { return encode_readlink(id, path); };
        Reply link = co_await c.call(kResolvingLink, path, std::move(readlink));
        auto* name = std::get_if<Name>(&link);
        if (!name || name->entries.empty() || name->entries.front().filename.empty())
            throw SftpError::op(kResolvingLink, path, SftpClient::cause_of(link));
        // A relative link is read from the folder that holds it.
        const std::string& to = name->entries.front().filename;
        path = to.front() == '/' ? to : path.substr(0, path.rfind('/') + 1) + to;
    }
    throw SftpError::op(kResolvingLink, remote, "too many levels of symbolic links");
}

// The link count in an "ls -l" style long name ("-rw-r--r--    2 user group …"); none when the
// long name is not in that style.
std::optional<std::uint64_t> links_in_long_name(std::string_view longname) {
    auto word = [&]() {
        while (!longname.empty() && longname.front() == ' ') longname.remove_prefix(1);
        std::size_t end = std::min(longname.find(' '), longname.size());
        std::string_view w = longname.substr(0, end);
        longname.remove_prefix(end);
        return w;
    };
    word();  // the permissions
    std::string_view count = word();
    if (count.empty() || count.size() > 9 || !std::all_of(count.begin(), count.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    return std::stoull(std::string(count));
}

// How many names the file at `path` has. SFTP version 3 attributes carry no link count, but the
// "ls -l" style long names of a listing do (OpenSSH's sftp-server and gesftpserver write them):
// the folder is read until the file's name comes. 1 when the listing cannot say.
asio::awaitable<std::uint64_t> link_count(SftpClient& c, std::string path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::optional<std::uint64_t> links;
    bool found = false;
    SftpClient::NameSink take = [&](NameEntry&& e) {
        if (e.filename != name) return;
        found = true;
        links = links_in_long_name(e.longname);
        throw Error("found");  // the rest of the folder is not needed
    };
    try {
        co_await c.list(folder, std::move(take));
    } catch (const SftpError&) {
        if (!found) co_return 1;
    }
    co_return links.value_or(1);
}

// Whether an upload onto an existing file writes into it instead of replacing it: a file that is
// not the user's, that the user may not write, or that has other names (hard links). Replacing it
// would take it over from its owner, undo its protection or part it from its other names; written
// into, the server decides, as with OpenSSH's sftp, and its refusal is the answer. A server that
// cannot say whose the file is gets the same.
asio::awaitable<bool> writes_in_place(SftpClient& c, UploadTarget target) {
    if (!target.kept_mode) co_return false;  // nothing there yet
    std::optional<std::uint32_t> me = co_await login_uid(c, target.path);
    if (!me || !target.existing.uid_gid || target.existing.uid_gid->first != *me) co_return true;
    if ((*target.kept_mode & 0200) == 0) co_return true;
    std::uint64_t links = co_await link_count(c, target.path);
    co_return links > 1;
}

// Renames on the server, plain or posix-rename: none when it went through, else the cause.
// (Requests are named values before they are awaited, and results are awaited into named values:
// GCC 12 destroys a temporary or a frame inside a co_await in a condition twice.)
asio::awaitable<std::optional<std::string>> rename_failure(SftpClient& c, std::string from, std::string to, bool posix) {
    RequestBuilder rename = [from, to, posix](std::uint32_t id) {
        return posix ? encode_posix_rename(id, from, to) : encode_rename(id, from, to);
    };
    try {
        Reply reply = co_await c.request(std::move(rename));
        if (auto* st = std::get_if<Status>(&reply); st && st->code == kOk) co_return std::nullopt;
        co_return SftpClient::cause_of(reply);
    } catch (const RequestFailed& e) {
        co_return std::string(e.what());
    }
}

// Puts a finished part in the place of `target`, so that a file of the user's there is never
// gone while the new one is not in place. posix-rename replaces it in one step where the server
// offers it. The plain SFTP rename refuses an existing target, so then the old file is moved
// aside, the part renamed in, and the old file removed only after that (or moved back when the
// part could not go in). A failure names the upload's path as the user gave it (`shown`).
asio::awaitable<void> put_in_place(SftpClient& c, StagingSide& side, std::string part, std::string target,
                                   bool replaces_file, std::string shown) {
    std::optional<std::string> first;
    if (c.extensions().posix_rename) {
        first = co_await rename_failure(c, part, target, true);
        if (!first) co_return;
    }
    std::optional<std::string> plain = co_await rename_failure(c, part, target, false);
    if (!plain) co_return;
    if (!first) first = plain;
    if (!replaces_file) throw SftpError::op(kFinishing, shown, *first);

    const std::string aside = part + ".old";
    const Found taken = co_await side.look(aside);
    if (taken.kind != Found::Absent) throw SftpError::op(kFinishing, shown, *first);
    const std::optional<std::string> moved = co_await rename_failure(c, target, aside, false);
    if (moved) throw SftpError::op(kFinishing, shown, *first);
    const std::optional<std::string> in = co_await rename_failure(c, part, target, false);
    if (in) {
        const std::optional<std::string> back = co_await rename_failure(c, aside, target, false);
        if (back) throw SftpError::op(kFinishing, shown, *in + " \u2014 the old file is kept as `" + aside + "`");
        throw SftpError::op(kFinishing, shown, *in);
    }
    co_await side.remove(aside);
}

// ---- local side of a download ----

// Whether a file we opened is ours alone; its size in `size`.
bool local_ours(int fd, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ours_alone(st.st_mode, st.st_uid, ::geteuid())) return false;
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The local side of a download's staging, each operation a job on the blocking pool.
class LocalStaging final : public StagingSide {
public:
    explicit LocalStaging(Runtime& rt) : rt_(rt) {}

    asio::awaitable<Found> look(std::string path) override {
        auto job = [path] {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return Found{errno == ENOENT ? Found::Absent : Found::Other};
            if (!ours_alone(st.st_mode, st.st_uid, ::geteuid())) return Found{Found::Other};
            return Found{Found::Ours, static_cast<std::uint64_t>(st.st_size)};
        };
        co_return co_await run_blocking(rt_, std::move(job));
    }

    asio::awaitable<std::optional<std::string>> read_note(std::string path) override {
        auto job = [path]() -> std::optional<std::string> {
            LocalFile f;
            f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (f.fd < 0 || !local_ours(f.fd)) return std::nullopt;
            std::string text(kNoteMaxBytes + 1, '\0');
            ssize_t n = ::read(f.fd, text.data(), text.size());
            if (n < 0) return std::nullopt;
            text.resize(static_cast<std::size_t>(n));
            return text;
        };
        co_return co_await run_blocking(rt_, std::move(job));
    }

    asio::awaitable<NoteWrite> create_note(std::string path, std::string text) override {
        auto job = [path, text] {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return errno == EEXIST ? NoteWrite::Exists : NoteWrite::Failed;
            bool ok = write_note(fd, text);
            if (!ok) ::unlink(path.c_str());  // ours, but not a note: it must not stay
            return ok ? NoteWrite::Written : NoteWrite::Failed;
        };
        co_return co_await run_blocking(rt_, std::move(job));
    }

    asio::awaitable<bool> replace_note(std::string path, std::string text) override {
        auto job = [path, text] {
            // Emptied only once it is known to be ours: opening with O_TRUNC would empty any file.
            int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) return false;
            if (!local_ours(fd) || ::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return false;
            }
            return write_note(fd, text);
        };
        co_return co_await run_blocking(rt_, std::move(job));
    }

    asio::awaitable<void> remove(std::string path) override {
        auto job = [path] { return ::unlink(path.c_str()) == 0; };
        co_await run_blocking(rt_, std::move(job));
    }

private:
    // Writes and closes `fd`.
    static bool write_note(int fd, const std::string& text) {
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && ok;
    }

    Runtime& rt_;
};

// Where a download's bytes go: `local`, or the file its symbolic links lead to (the links stay),
// and the permission bits of the regular file there, which the new file keeps.
struct LocalTarget {
    std::string path;
    std::optional<mode_t> kept_mode;
};

struct ResolveLocalTarget {
    std::string local;
    LocalTarget operator()() const {
        std::string path = local;
        for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return {path, {}};  // nothing there yet, or the rename says why
            if (S_ISREG(st.st_mode)) return {path, st.st_mode & 0777};
            if (!S_ISLNK(st.st_mode)) return {path, {}};
            std::string to(PATH_MAX, '\0');
            ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) throw SftpError::read(local, os_error_text(n < 0 ? errno : ENAMETOOLONG));
            to.resize(static_cast<std::size_t>(n));
            // A relative link is read from the folder that holds it.
            const auto slash = path.rfind('/');
            path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
        }
        throw SftpError::read(local, os_error_text(ELOOP));
    }
};

// Opens the local part chosen for a download: appended to when continued, emptied when it is an
// earlier part of ours, else created (never over a file that appeared meanwhile). An earlier part
// is opened as it is and checked on the descriptor before anything is written or emptied.
struct OpenLocalPart {
    std::shared_ptr<LocalFile> file;
    Staging staging;
    bool operator()() const {
        if (!staging.part_exists) {
            file->fd = ::open(staging.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (file->fd < 0) throw SftpError::write(staging.part, os_error_text(errno));
            return true;
        }
        int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (staging.offset > 0 ? O_APPEND : 0);
        file->fd = ::open(staging.part.c_str(), flags);
        if (file->fd < 0) throw SftpError::write(staging.part, os_error_text(errno));
        std::uint64_t size = 0;
        if (!local_ours(file->fd, &size) || (staging.offset > 0 && size != staging.offset))
            throw SftpError::write(staging.part, kNoLongerOurs);
        if (staging.offset == 0 && ::ftruncate(file->fd, 0) != 0) throw SftpError::write(staging.part, os_error_text(errno));
        return true;
    }
};

// Flushes the part to disk, gives it the permissions of the file it replaces, and renames it onto
// that file; a failure names the target as the user gave it (`shown`).
struct DownloadFinish {
    std::shared_ptr<LocalFile> file;
    std::string part, target, shown;
    std::optional<mode_t> kept_mode;
    bool operator()() const {
        if (kept_mode && ::fchmod(file->fd, *kept_mode) != 0) throw SftpError::write(part, os_error_text(errno));
        if (::fsync(file->fd) != 0) throw SftpError::write(part, os_error_text(errno));
        int fd = std::exchange(file->fd, -1);
        if (::close(fd) != 0) throw SftpError::write(part, os_error_text(errno));
        if (::rename(part.c_str(), target.c_str()) != 0) throw SftpError::write(shown, os_error_text(errno));
        return true;
    }
};

// A device, FIFO or socket would never end (or never start): only regular files are copied.
SftpError not_a_file(const std::string& path, bool is_dir) {
    return SftpError::read(path, is_dir ? os_error_text(EISDIR) : "not a regular file");
}

struct OpenSource {
    std::shared_ptr<LocalFile> file;
    std::string path;
    // The source's note (size and modification time in nanoseconds) and its size.
    std::pair<std::string, std::uint64_t> operator()() const {
        // Non-blocking, so that a FIFO cannot hold the transfer waiting for a writer.
        file->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file->fd < 0) throw SftpError::read(path, os_error_text(errno));
        struct stat st {};
        if (::fstat(file->fd, &st) != 0) throw SftpError::read(path, os_error_text(errno));
        if (!S_ISREG(st.st_mode)) throw not_a_file(path, S_ISDIR(st.st_mode));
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
    auto file = std::make_shared<LocalFile>();
    OpenSource open_source{file, local};
    auto [source, total] = co_await run_blocking(rt, std::move(open_source));

    const UploadTarget target = co_await resolve_upload_target(c, remote);
    const bool in_place = co_await writes_in_place(c, target);
    // The permissions the file ends with: the replaced file's, or those of a new file there.
    std::optional<std::uint32_t> final_mode = target.kept_mode;
    if (!final_mode && !in_place) {
        std::optional<SftpClient::NewFiles> made = co_await new_files(c, target.path);
        if (made) final_mode = made->mode;
    }
    RemoteStaging side(c);
    std::optional<Staging> staging;
    std::string handle;
    if (in_place) {
        handle = co_await c.open_file(target.path, kOpenWrite | kOpenCreate | kOpenTruncate, kWriting);
    } else {
        staging = co_await choose_staging(side, target.path, source, total);
        // A part is no more open than the file it replaces, and never writable by others while
        // it is staged (so that a later transfer may take it up); it gets the file's own
        // permissions before it goes in.
        Attrs created;
        created.permissions = (final_mode.value_or(0644) | 0600) & ~std::uint32_t{022};
        if (staging->offset == 0) {
            // An earlier part of ours that starts over is removed and made anew: opening the name
            // to write would write through whatever it holds by now, an exclusive create never does.
            if (staging->part_exists) co_await side.remove(staging->part);
            handle = co_await c.open_file(staging->part, kOpenWrite | kOpenCreate | kOpenExclusive, "creating", created);
        } else {
            // A part continued is the one judged: ours alone, as large and as old as it was.
            handle = co_await c.open_file(staging->part, kOpenWrite, "reopening");
            Found opened = co_await side.look_opened(handle, staging->part);
            if (opened.kind != Found::Ours || opened.size != staging->offset || opened.mtime != staging->part_mtime) {
                c.close_file(handle);
                throw SftpError::op("reopening", staging->part, kNoLongerOurs);
            }
        }
    }
    const std::string& written = in_place ? target.path : staging->part;
    const std::uint64_t offset = in_place ? 0 : staging->offset;

    std::uint64_t done = offset;
    std::optional<SftpError> failed;
    try {
        const std::uint32_t chunk = c.write_length();
        const std::size_t most = requests_in_flight(chunk);
        // The local file is read a batch at a time, once a batch's worth of answers came back: one
        // job (and one trip through the blocking pool) per chunk cost more than the chunks, and
        // what stays in flight meanwhile still covers a long round trip.
        const std::size_t batch = std::clamp<std::size_t>(kLocalBatch / chunk, 1, most / 2);
        std::deque<std::pair<std::shared_ptr<PendingReply>, std::size_t>> in_flight;
        std::uint64_t next = offset;
        bool source_ended = false;
        for (;;) {
            while (!source_ended && in_flight.size() + batch <= most) {
                std::size_t want = std::min(most - in_flight.size(), batch);
                ReadLocal read{file, handle, next, chunk, want, local};
                std::vector<WriteChunk> chunks = co_await run_blocking(rt, std::move(read));
                source_ended = chunks.size() < want || chunks.back().bytes < chunk;
                for (auto& piece : chunks) {
                    in_flight.emplace_back(c.send_packet(std::move(piece.packet)), piece.bytes);
                    next += piece.bytes;
                }
            }
            if (in_flight.empty()) break;
            auto [pending, n] = std::move(in_flight.front());
            in_flight.pop_front();
            Reply reply;
            try {
                reply = co_await pending->wait();
            } catch (const RequestFailed& e) {
                throw SftpError::write(written, e.what());
            }
            auto* status = std::get_if<Status>(&reply);
            if (!status || status->code != kOk) throw SftpError::write(written, SftpClient::cause_of(reply));
            done += n;
            progress.report(done, std::max(total, done));
        }
        if (final_mode && !in_place) {
            // The replaced file's permissions, or a new file's, past the part's own. A server
            // that refuses does not fail the upload, as with OpenSSH's sftp.
            Attrs mode;
            mode.permissions = *final_mode;
            RequestBuilder setstat = [handle, mode](std::uint32_t id) { return encode_fsetstat(id, handle, mode); };
            try {
                co_await c.request(std::move(setstat));
            } catch (const RequestFailed&) {
            }
        }
        if (c.extensions().fsync) {
            RequestBuilder sync = [handle](std::uint32_t id) { return encode_fsync(id, handle); };
            Reply reply;
            try {
                reply = co_await c.request(std::move(sync));
            } catch (const RequestFailed& e) {
                throw SftpError::write(written, e.what());
            }
            auto* status = std::get_if<Status>(&reply);
            if (!status || status->code != kOk) throw SftpError::write(written, SftpClient::cause_of(reply));
        }
    } catch (const SftpError& e) {
        failed = e;
    }
    c.close_file(handle);
    if (failed) throw *failed;
    if (in_place) co_return done;

    co_await put_in_place(c, side, staging->part, target.path, target.kept_mode.has_value(), remote);
    co_await remove_own_note(side, staging->note, source);
    co_return done;
}

asio::awaitable<std::uint64_t> download(SftpClient& c, Runtime& rt, std::string remote, std::string local,
                                        TransferProgress& progress) {
    if (has_dot_component(local))
        throw SftpError("the download target `" + local + "` has a \".\" or \"..\" component");
    auto attrs = co_await c.stat(remote);
    if (attrs && attrs->permissions) {
        std::uint32_t type = *attrs->permissions & kModeTypeMask;
        if (type != kModeRegular) throw not_a_file(remote, type == kModeDirectory);
    }
    std::uint64_t total = attrs && attrs->size ? *attrs->size : 0;
    std::string source = kUnknownSource;
    if (attrs && attrs->size && attrs->atime_mtime) source = source_note(*attrs->size, attrs->atime_mtime->second);

    std::string handle = co_await c.open_file(remote, kOpenRead, "opening");
    auto file = std::make_shared<LocalFile>();
    LocalStaging side(rt);
    std::uint64_t done = 0;
    std::optional<SftpError> failed;
    std::optional<Staging> staging;
    LocalTarget target;
    try {
        ResolveLocalTarget resolve{local};
        target = co_await run_blocking(rt, std::move(resolve));
        staging = co_await choose_staging(side, target.path, source, total);
        const std::string& part = staging->part;
        OpenLocalPart open_part{file, *staging};
        co_await run_blocking(rt, std::move(open_part));
        done = staging->offset;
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
        DownloadFinish finish{file, part, target.path, local, target.kept_mode};
        co_await run_blocking(rt, std::move(finish));
    } catch (const SftpError& e) {
        failed = e;
    }
    c.close_file(handle);
    if (failed) throw *failed;
    co_await remove_own_note(side, staging->note, source);
    co_return done;
}

}  // namespace vrlq::ssh

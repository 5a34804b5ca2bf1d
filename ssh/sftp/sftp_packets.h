#pragma once
// SFTP version 3 on the wire: requests as whole packets (length prefix included) and a bounded,
// defensive reader of the server's replies. Pure: no I/O, no libssh. The client on a connection's
// owner thread frames its channel bytes with `PacketFramer` and decodes each body with `decode_reply`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrlq::ssh::sftp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kVersion = 3;
// The most data one READ asks for or one WRITE carries (OpenSSH ends the session above 256 KiB).
inline constexpr std::uint32_t kMaxPayload = 255 * 1024;
// The longest reply body accepted; a longer length prefix is a broken or hostile server.
inline constexpr std::uint32_t kMaxReplyLength = 256 * 1024;

enum PacketType : std::uint8_t {
    kInit = 1,
    kVersionReply = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kReadlink = 19,
    kSymlink = 20,
    kStatusReply = 101,
    kHandleReply = 102,
    kDataReply = 103,
    kNameReply = 104,
    kAttrsReply = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
    kBadMessage = 5,
    kNoConnection = 6,
    kConnectionLost = 7,
    kOpUnsupported = 8,
};

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrAcModTime = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// OPEN flags.
inline constexpr std::uint32_t kOpenRead = 0x1;
inline constexpr std::uint32_t kOpenWrite = 0x2;
inline constexpr std::uint32_t kOpenAppend = 0x4;
inline constexpr std::uint32_t kOpenCreate = 0x8;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// The file-type field of a mode and its values that matter here.
inline constexpr std::uint32_t kModeTypeMask = 0170000;
inline constexpr std::uint32_t kModeRegular = 0100000;
inline constexpr std::uint32_t kModeDirectory = 0040000;
inline constexpr std::uint32_t kModeSymlink = 0120000;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> atime_mtime;
    std::vector<std::pair<std::string, std::string>> extended;
    bool operator==(const Attrs&) const = default;
};

// A reply that does not follow the protocol; the text says what was wrong.
class PacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Requests: each returns the whole packet, length prefix included. Texts and handles are bytes.
Bytes encode_init();
Bytes encode_realpath(std::uint32_t id, std::string_view path);
Bytes encode_opendir(std::uint32_t id, std::string_view path);
Bytes encode_readdir(std::uint32_t id, std::string_view handle);
Bytes encode_open(std::uint32_t id, std::string_view path, std::uint32_t open_flags, const Attrs& attrs = {});
// `length` above kMaxPayload throws std::invalid_argument (a caller's fault, not the server's).
Bytes encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
// `data` longer than kMaxPayload throws std::invalid_argument.
Bytes encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data);
// The start of a WRITE whose `length` bytes of data the caller appends (a file read straight into
// the packet); throws as encode_write.
Bytes encode_write_header(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::size_t length);
Bytes encode_close(std::uint32_t id, std::string_view handle);
Bytes encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs = {});
Bytes encode_rmdir(std::uint32_t id, std::string_view path);
Bytes encode_remove(std::uint32_t id, std::string_view path);
Bytes encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
Bytes encode_stat(std::uint32_t id, std::string_view path);
Bytes encode_lstat(std::uint32_t id, std::string_view path);
Bytes encode_readlink(std::uint32_t id, std::string_view path);
Bytes encode_fstat(std::uint32_t id, std::string_view handle);
Bytes encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs);
// An extended request: its name, then `fields` as they are (already encoded by the caller).
Bytes encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> fields = {});
Bytes encode_limits_request(std::uint32_t id);                            // "limits@openssh.com"
Bytes encode_fsync(std::uint32_t id, std::string_view handle);            // "fsync@openssh.com"
// "posix-rename@openssh.com": rename(2) on the server, which replaces an existing `to` at once.
Bytes encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);

// Replies.
struct Extension {
    std::string name, data;
    bool operator==(const Extension&) const = default;
};
struct Version {
    std::uint32_t version = 0;
    std::vector<Extension> extensions;
};
struct Status {
    std::uint32_t id = 0;
    std::uint32_t code = 0;
    std::string message, language;  // both absent in some old servers: then empty
};
struct Handle {
    std::uint32_t id = 0;
    std::string handle;
};
struct Data {
    std::uint32_t id = 0;
    std::string data;
};
struct NameEntry {
    std::string filename, longname;
    Attrs attrs;
};
struct Name {
    std::uint32_t id = 0;
    std::vector<NameEntry> entries;
};
struct AttrsReply {
    std::uint32_t id = 0;
    Attrs attrs;
};
struct ExtendedReply {
    std::uint32_t id = 0;
    std::string data;  // the fields after the id, as they came
};
using Reply = std::variant<Version, Status, Handle, Data, Name, AttrsReply, ExtendedReply>;

// One reply body (type byte onwards, without the length prefix). Throws PacketError on anything
// short, overlong, unknown or left over; never reads past `body`.
Reply decode_reply(std::span<const std::uint8_t> body);
// The request id of a reply; none for VERSION.
std::optional<std::uint32_t> reply_id(const Reply& r);

// The status text shown to the user: the server's message (controls and invalid UTF-8 replaced, as
// in every text a peer chose), or the standard one for its code.
std::string status_text(const Status& s);

// The OpenSSH extensions this client uses. Each counts only with its exact version text: "1",
// except statvfs@openssh.com, which needs "2".
struct ServerExtensions {
    bool limits = false, hardlink = false, fsync = false, statvfs = false, expand_path = false, posix_rename = false;
    bool operator==(const ServerExtensions&) const = default;
};
ServerExtensions announced_extensions(const Version& v);

// The reply to "limits@openssh.com"; 0 means "no limit given".
struct Limits {
    std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_open_handles = 0;
};
Limits decode_limits(const ExtendedReply& r);
// What one READ asks for and one WRITE carries: kMaxPayload, lowered by the server's limits.
std::uint32_t read_length(const Limits& l);
std::uint32_t write_length(const Limits& l);

// Cuts a byte stream into reply bodies. A length prefix above kMaxReplyLength or of zero throws
// PacketError; the stream is then unusable.
class PacketFramer {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // Room for up to `n` more bytes of the stream, written in place (no copy); commit() says how
    // many were written. Any body from next() is invalid afterwards.
    std::span<std::uint8_t> space(std::size_t n);
    void commit(std::size_t n);
    // The next whole body, if one has arrived; valid until the next feed() or space().
    std::optional<std::span<const std::uint8_t>> next();

private:
    Bytes buffer_;  // [start_, end_) holds the bytes not yet cut; grows, never shrinks
    std::size_t start_ = 0, end_ = 0;
};

}  // namespace vrlq::ssh::sftp

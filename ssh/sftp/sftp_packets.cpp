/*
 * Turns SFTP requests into length-prefixed packets, server replies into typed values, and a byte
 * stream into packet bodies. Encoders chain a Writer, whose finish fills in the length last; apart
 * from the init packet, a request has its id straight after the type byte. Incoming bytes go into
 * PacketFramer through feed, or space then commit; next yields a body without its prefix,
 * decode_reply parses it, and reply_id gives the id to match with a request. Limits and extensions
 * decoded from replies then set payload sizes and optional features. The framer alone keeps state
 * between calls, and its spans point into its own buffer.
 */
#include "ssh/sftp/sftp_packets.h"
#include "core/text.h"
#include "ssh/wire_reader.h"

#include <algorithm>

namespace vrlq::ssh::sftp {

namespace {

// Builds one packet; `finish` writes the length prefix.
class Writer {
public:
    // Four zero bytes hold the place of the length, which is known only at finish; the type is
    // therefore the fifth byte of the packet.
    explicit Writer(std::uint8_t type) {
        out_.resize(4);
        out_.push_back(type);
    }
    Writer& u32(std::uint32_t v) {
        // Most significant byte first, as SFTP requires: 0x01020304 goes out as 01 02 03 04. The
        // shift has to be signed, since the loop ends when it reaches -8.
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Writer& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
    }
    // A string is its byte count and then its bytes, with no terminator, so paths and handles may
    // hold any byte values.
    Writer& text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    // Adds no length of its own, so the bytes must already be encoded fields.
    Writer& raw(std::span<const std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    // The flags word tells the reader which fields follow, and the fields carry no tags. The tests
    // for the flags and for the writes must therefore agree, and the order must stay size, uid and
    // gid, permissions, times, extended, as in read_attrs. Default attributes encode as a single
    // zero word.
    Writer& attrs(const Attrs& a) {
        std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid_gid ? kAttrUidGid : 0) |
                              (a.permissions ? kAttrPermissions : 0) | (a.atime_mtime ? kAttrAcModTime : 0) |
                              (a.extended.empty() ? 0 : kAttrExtended);
        u32(flags);
        if (a.size) u64(*a.size);
        if (a.uid_gid) u32(a.uid_gid->first).u32(a.uid_gid->second);
        if (a.permissions) u32(*a.permissions);
        if (a.atime_mtime) u32(a.atime_mtime->first).u32(a.atime_mtime->second);
        if (!a.extended.empty()) {
            u32(static_cast<std::uint32_t>(a.extended.size()));
            for (const auto& [type, data] : a.extended) text(type).text(data);
        }
        return *this;
    }
    Bytes finish() {
        // The length leaves out its own four bytes: the init packet has a type byte and a
        // four-byte version, so its prefix is 5. The buffer is moved out, so a Writer yields one
        // packet.
        auto n = static_cast<std::uint32_t>(out_.size() - 4);
        for (int i = 0; i < 4; ++i) out_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        return std::move(out_);
    }

private:
    Bytes out_;
};

// Copies the field into its own string, so a decoded reply stays valid after the framer reuses the
// bytes it was read from.
std::string text(WireReader& r, const char* what) { return std::string(r.text(what)); }

// The attributes after their flags word; a flag we do not know is refused.
Attrs read_attrs(WireReader& r) {
    Attrs a;
    // An unknown flag cannot be skipped: the size of its field is unknown, so whatever follows in
    // the packet could no longer be located.
    std::uint32_t flags = r.u32("attribute flags");
    if (flags & ~(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended))
        throw PacketError("unknown attribute flags");
    if (flags & kAttrSize) a.size = r.u64("a size");
    if (flags & kAttrUidGid) {
        // Read in a statement of its own because C++ does not fix the order in which function
        // arguments are evaluated; two reads in one emplace call could swap uid and gid. The times
        // and extended pairs below follow the same pattern.
        std::uint32_t uid = r.u32("a uid");
        a.uid_gid.emplace(uid, r.u32("a gid"));
    }
    if (flags & kAttrPermissions) a.permissions = r.u32("permissions");
    if (flags & kAttrAcModTime) {
        std::uint32_t atime = r.u32("an access time");
        a.atime_mtime.emplace(atime, r.u32("a modification time"));
    }
    if (flags & kAttrExtended) {
        std::uint32_t count = r.u32("an extended attribute count");
        // A pair needs at least two four-byte lengths, so with 20 bytes left a count of 3 is
        // refused (20 / 8 = 2) before the loop starts. Dividing avoids the overflow that
        // multiplying the count could cause.
        if (count > r.left() / 8) throw PacketError("truncated extended attributes");
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string type = text(r, "an extended attribute");
            a.extended.emplace_back(std::move(type), text(r, "an extended attribute"));
        }
    }
    return a;
}

// A reply that ends before one of its fields.
PacketError truncated(const WireError& e) { return PacketError(std::string("truncated reply: missing ") + e.what()); }

// Serves handles as well as paths, since both travel as one length-prefixed string after the id.
Bytes path_request(std::uint8_t type, std::uint32_t id, std::string_view path) {
    return Writer(type).u32(id).text(path).finish();
}

}  // namespace

// The version stands where other requests have their id, so this packet must not be given a
// number.
Bytes encode_init() { return Writer(kInit).u32(kVersion).finish(); }
Bytes encode_realpath(std::uint32_t id, std::string_view path) { return path_request(kRealpath, id, path); }
Bytes encode_opendir(std::uint32_t id, std::string_view path) { return path_request(kOpendir, id, path); }
Bytes encode_readdir(std::uint32_t id, std::string_view handle) { return path_request(kReaddir, id, handle); }
Bytes encode_close(std::uint32_t id, std::string_view handle) { return path_request(kClose, id, handle); }
Bytes encode_rmdir(std::uint32_t id, std::string_view path) { return path_request(kRmdir, id, path); }
Bytes encode_remove(std::uint32_t id, std::string_view path) { return path_request(kRemove, id, path); }
Bytes encode_stat(std::uint32_t id, std::string_view path) { return path_request(kStat, id, path); }
Bytes encode_lstat(std::uint32_t id, std::string_view path) { return path_request(kLstat, id, path); }
Bytes encode_readlink(std::uint32_t id, std::string_view path) { return path_request(kReadlink, id, path); }
Bytes encode_fstat(std::uint32_t id, std::string_view handle) { return path_request(kFstat, id, handle); }

Bytes encode_fsetstat(std::uint32_t id, std::string_view handle, const Attrs& attrs) {
    return Writer(kFsetstat).u32(id).text(handle).attrs(attrs).finish();
}

Bytes encode_open(std::uint32_t id, std::string_view path, std::uint32_t open_flags, const Attrs& attrs) {
    return Writer(kOpen).u32(id).text(path).u32(open_flags).attrs(attrs).finish();
}

Bytes encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
    // A length over the cap is a caller's mistake, hence invalid_argument and not PacketError.
    // Values from read_length stay within it.
    if (length > kMaxPayload) throw std::invalid_argument("an SFTP read asks for more than 255 KiB");
    return Writer(kRead).u32(id).text(handle).u64(offset).u32(length).finish();
}

// Builds a WRITE packet up to its data, so the payload can be sent from elsewhere without being
// copied in. The caller must send exactly `length` bytes right after it, or the server loses the
// packet boundaries.
Bytes encode_write_header(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::size_t length) {
    if (length > kMaxPayload) throw std::invalid_argument("an SFTP write carries more than 255 KiB");
    Bytes header = Writer(kWrite).u32(id).text(handle).u64(offset).u32(static_cast<std::uint32_t>(length)).finish();
    // Replaces the prefix from finish, which counted the header alone. With a 4-byte handle the
    // header is 29 bytes, so 100 bytes of data give 29 - 4 + 100 = 125.
    auto total = static_cast<std::uint32_t>(header.size() - 4 + length);
    for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
    return header;
}

// The prefix from encode_write_header already counts the data, so appending it completes the
// packet.
Bytes encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
    Bytes packet = encode_write_header(id, handle, offset, data.size());
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

Bytes encode_mkdir(std::uint32_t id, std::string_view path, const Attrs& attrs) {
    return Writer(kMkdir).u32(id).text(path).attrs(attrs).finish();
}

Bytes encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
    return Writer(kRename).u32(id).text(from).text(to).finish();
}

// `fields` follow the extension name unchanged; strings among them need their own length prefixes.
Bytes encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> fields) {
    return Writer(kExtended).u32(id).text(name).raw(fields).finish();
}

Bytes encode_limits_request(std::uint32_t id) { return encode_extended(id, "limits@openssh.com"); }

Bytes encode_fsync(std::uint32_t id, std::string_view handle) {
    return Writer(kExtended).u32(id).text("fsync@openssh.com").text(handle).finish();
}

Bytes encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
    return Writer(kExtended).u32(id).text("posix-rename@openssh.com").text(from).text(to).finish();
}

// Takes a body without its length prefix, as PacketFramer::next returns it. The try covers the
// whole function, so a field cut short in any reply type surfaces as PacketError.
Reply decode_reply(std::span<const std::uint8_t> body) try {
    WireReader r(body);
    std::uint8_t type = r.u8("a packet type");
    Reply reply;
    switch (type) {
        case kVersionReply: {
            // A version reply has no request id. Its extension pairs run to the end of the body,
            // so no check for leftover bytes is needed.
            Version v;
            v.version = r.u32("a version");
            while (!r.empty()) {
                std::string name = text(r, "an extension name");
                v.extensions.push_back({std::move(name), text(r, "an extension version")});
            }
            return v;
        }
        case kStatusReply: {
            Status s;
            s.id = r.u32("a request id");
            s.code = r.u32("a status code");
            // Servers older than version 3 end here.
            if (!r.empty()) {
                // Once a message is present, the language tag must follow it; a reply that stops
                // between them counts as truncated.
                s.message = text(r, "a status message");
                s.language = text(r, "a language tag");
            }
            reply = std::move(s);
            break;
        }
        case kHandleReply: {
            Handle h;
            h.id = r.u32("a request id");
            h.handle = text(r, "a handle");
            if (h.handle.size() > 256) throw PacketError("handle longer than 256 bytes");
            reply = std::move(h);
            break;
        }
        case kDataReply: {
            Data d;
            d.id = r.u32("a request id");
            d.data = text(r, "data");
            reply = std::move(d);
            break;
        }
        case kNameReply: {
            Name n;
            n.id = r.u32("a request id");
            std::uint32_t count = r.u32("a name count");
            // Each entry takes at least 12 bytes, so a count larger than that is a lie.
            if (count > r.left() / 12) throw PacketError("name count larger than the reply");
            // Reserving is bounded by the check above: with 40 bytes left a count of 4 is refused
            // (40 / 12 = 3), so a tiny reply cannot demand a huge allocation.
            n.entries.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                NameEntry e;
                e.filename = text(r, "a file name");
                e.longname = text(r, "a long name");
                e.attrs = read_attrs(r);
                n.entries.push_back(std::move(e));
            }
            reply = std::move(n);
            break;
        }
        case kAttrsReply: {
            AttrsReply a;
            a.id = r.u32("a request id");
            a.attrs = read_attrs(r);
            reply = std::move(a);
            break;
        }
        case kExtendedReply: {
            ExtendedReply e;
            e.id = r.u32("a request id");
            // The layout depends on the extension that was asked for, so the bytes are kept
            // undecoded for a parser such as decode_limits.
            auto rest = r.rest();
            e.data.assign(rest.begin(), rest.end());
            return e;
        }
        default:
            throw PacketError("unknown reply type " + std::to_string(type));
    }
    // Leftover bytes mean the reply was not laid out as assumed, so it is refused instead of being
    // partly believed.
    if (!r.empty()) throw PacketError("reply longer than its fields");
    return reply;
} catch (const WireError& e) {
    throw truncated(e);
}

std::optional<std::uint32_t> reply_id(const Reply& r) {
    return std::visit(
        [](const auto& v) -> std::optional<std::uint32_t> {
            // Version is the one alternative without an id. Another reply type added to the
            // variant needs an id member or a branch here, or this will not compile.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Version>) {
                return std::nullopt;
            } else {
                return v.id;
            }
        },
        r);
}

std::string status_text(const Status& s) {
    // A message from the server wins over the code, whatever the code is; the fixed words below
    // serve only when it is empty.
    if (!s.message.empty()) return inert_text(s.message);  // the server's words
    switch (s.code) {
        case kOk: return "Success";
        case kEof: return "End of file";
        case kNoSuchFile: return "No such file";
        case kPermissionDenied: return "Permission denied";
        case kFailure: return "Failure";
        case kBadMessage: return "Bad message";
        case kNoConnection: return "No connection";
        case kConnectionLost: return "Connection lost";
        case kOpUnsupported: return "Operation unsupported";
        default: return "Unknown status " + std::to_string(s.code);
    }
}

// An extension counts only at the exact version string tested here; unknown names are ignored.
// Because of the `||`, a repeated name cannot withdraw support: "1" followed by "2" for limits
// still leaves it on.
ServerExtensions announced_extensions(const Version& v) {
    ServerExtensions x;
    for (const auto& e : v.extensions) {
        if (e.name == "limits@openssh.com") x.limits = x.limits || e.data == "1";
        else if (e.name == "hardlink@openssh.com") x.hardlink = x.hardlink || e.data == "1";
        else if (e.name == "fsync@openssh.com") x.fsync = x.fsync || e.data == "1";
        else if (e.name == "statvfs@openssh.com") x.statvfs = x.statvfs || e.data == "2";
        else if (e.name == "expand-path@openssh.com") x.expand_path = x.expand_path || e.data == "1";
        else if (e.name == "posix-rename@openssh.com") x.posix_rename = x.posix_rename || e.data == "1";
    }
    return x;
}

// Expects exactly four 64-bit numbers, 32 bytes in all; a shorter or longer reply throws
// PacketError. The order of the reads is the order on the wire.
Limits decode_limits(const ExtendedReply& r) try {
    WireReader in(std::span(reinterpret_cast<const std::uint8_t*>(r.data.data()), r.data.size()));
    Limits l;
    l.max_packet = in.u64("a packet limit");
    l.max_read = in.u64("a read limit");
    l.max_write = in.u64("a write limit");
    l.max_open_handles = in.u64("a handle limit");
    if (!in.empty()) throw PacketError("reply longer than its fields");
    return l;
} catch (const WireError& e) {
    throw truncated(e);
}

namespace {

// Room for the fields of a READ reply or WRITE request beside the data within one packet.
constexpr std::uint64_t kPacketOverhead = 1024;

// Takes the smallest of the built-in cap, the server's limit for the operation and its packet
// limit less the overhead. An operation limit of 32768 and a packet limit of 33000 give 33000 -
// 1024 = 31976. An operation limit of 0 means none was stated, and a packet limit of 1024 or less
// is ignored, which also keeps the subtraction from wrapping.
std::uint32_t payload_length(std::uint64_t op_limit, std::uint64_t packet_limit) {
    std::uint64_t n = kMaxPayload;
    if (op_limit != 0) n = std::min(n, op_limit);
    if (packet_limit > kPacketOverhead) n = std::min(n, packet_limit - kPacketOverhead);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

}  // namespace

std::uint32_t read_length(const Limits& l) { return payload_length(l.max_read, l.max_packet); }
std::uint32_t write_length(const Limits& l) { return payload_length(l.max_write, l.max_packet); }

void PacketFramer::feed(std::span<const std::uint8_t> bytes) {
    auto room = space(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    commit(bytes.size());
}

// Returns room for n bytes after the unread ones; they count only after commit. This may move or
// reallocate the buffer, so spans from earlier next or space calls must no longer be used.
std::span<std::uint8_t> PacketFramer::space(std::size_t n) {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ + n > buffer_.size() && start_ > 0) {
        // Only the unfinished body moves to the front.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        // With a 100-byte buffer, start 80, end 90 and n = 30, the 10 unread bytes move to the
        // front and 40 bytes are then enough, so the buffer need not grow.
        end_ -= start_;
        start_ = 0;
    }
    if (end_ + n > buffer_.size()) buffer_.resize(end_ + n);
    return {buffer_.data() + end_, n};
}

// n may be less than was asked of space, as after a short read; the clamp keeps the end inside the
// buffer.
void PacketFramer::commit(std::size_t n) { end_ = std::min(end_ + n, buffer_.size()); }

// Call it repeatedly until it returns nothing, since one feed can complete several packets. An
// incomplete packet stays in place for a later call. The span is valid until the next feed or
// space.
std::optional<std::span<const std::uint8_t>> PacketFramer::next() {
    std::size_t have = end_ - start_;
    if (have < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + start_;
    std::uint32_t n = WireReader({p, have}).u32();
    if (n == 0) throw PacketError("empty packet");
    // Checked as soon as the prefix is in, so an oversized packet is refused without buffering its
    // body.
    if (n > kMaxReplyLength) throw PacketError("packet longer than 256 KiB");
    // Comparing this way cannot overflow, as at least 4 bytes are present. For n = 10, 12 bytes
    // held means waiting (8 < 10), while 14 completes the packet and moves the start on by 14.
    if (have - 4 < n) return std::nullopt;
    start_ += 4 + n;
    return std::span<const std::uint8_t>(p + 4, n);
}

}  // namespace vrlq::ssh::sftp

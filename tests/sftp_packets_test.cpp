// SFTP version 3 packets: requests byte for byte, replies read from exact bytes, and replies that
// are cut short, overlong or lying about their counts refused without reading past them; the SSH
// wire reader under them.
#include "ssh/sftp/sftp_packets.h"
#include "ssh/wire_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

using namespace vrlq::ssh::sftp;

namespace {

// Bytes from a readable hex text ("00 00 00 05 01 ..."); spaces are ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Two digits make one byte, so "0005" gives 0x00 then 0x05. The bound i + 1 < size drops an
    // odd last digit instead of reading past the text.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The characters alone, with no length word and no terminator. An expected packet that uses this
// must give the length in hex in front of it.
Bytes str(std::string_view s) { return {s.begin(), s.end()}; }

// Joins the parts in order and adds nothing between them, so the length words in the hex parts
// have to count the text parts that follow.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The next body as bytes of its own.
std::optional<Bytes> next_body(PacketFramer& f) {
    // An empty result means that no whole packet has arrived yet, while a PacketError from the
    // framer passes through. The copy lets a test compare the body with hex() directly.
    auto body = f.next();
    if (!body) return std::nullopt;
    return Bytes(body->begin(), body->end());
}

}  // namespace

// Each expected packet starts with a big-endian length that counts what follows it: type byte,
// request id, then the fields. For opendir of "/a" that is 1 + 4 + 4 + 2 = 11, hence 0000000b.
// Init has no request id and carries the protocol version in that place.
TEST(SftpRequests, ExactBytes) {
    struct Case {
        const char* what;
        Bytes got, want;
    };
    // Only the permissions are set, so the flags word is 00000004 and one value follows it: 0755
    // is 0x1ed.
    Attrs mode;
    mode.permissions = 0755;
    // Sets every kind of attribute the encoder can flag: 1 + 2 + 4 + 8 and the top bit for
    // extended pairs give 8000000f. The values must then follow in flag order, whatever order they
    // were assigned in.
    Attrs all;
    // Eight different bytes, so a swapped byte or half shows up in the comparison.
    all.size = 0x0102030405060708ULL;
    all.uid_gid.emplace(1000, 1001);
    all.permissions = 0100644;
    all.atime_mtime.emplace(1, 2);
    all.extended.emplace_back("a", "b");
    Bytes payload = str("xyz");
    // Two rules are easy to miss here. A request that takes attributes still sends a zero flags
    // word when there are none, as in "open" and "mkdir". The write header's length already counts
    // data it does not contain: 1 + 4 + 5 + 8 + 4 + 3 = 25 (0x19), so header and payload sent one
    // after the other equal the single packet.
    std::vector<Case> cases = {
        {"init", encode_init(), hex("00000005 01 00000003")},
        {"realpath", encode_realpath(7, "."), hex("0000000a 10 00000007 00000001 2e")},
        {"opendir", encode_opendir(1, "/a"), hex("0000000b 0b 00000001 00000002 2f61")},
        {"readdir", encode_readdir(2, "h"), hex("0000000a 0c 00000002 00000001 68")},
        {"close", encode_close(3, "h"), hex("0000000a 04 00000003 00000001 68")},
        {"open", encode_open(4, "f", kOpenWrite | kOpenCreate | kOpenTruncate),
         hex("00000012 03 00000004 00000001 66 0000001a 00000000")},
        {"open with mode", encode_open(4, "f", kOpenRead, mode), hex("00000016 03 00000004 00000001 66 00000001 00000004 000001ed")},
        {"read", encode_read(5, "h", 0x100000000ULL, 0x3FC00), hex("00000016 05 00000005 00000001 68 0000000100000000 0003fc00")},
        {"write", encode_write(6, "h", 9, payload), hex("00000019 06 00000006 00000001 68 0000000000000009 00000003 78797a")},
        {"write with its data appended to the header", cat({encode_write_header(6, "h", 9, payload.size()), payload}),
         hex("00000019 06 00000006 00000001 68 0000000000000009 00000003 78797a")},
        {"mkdir", encode_mkdir(8, "d"), hex("0000000e 0e 00000008 00000001 64 00000000")},
        {"mkdir all attributes", encode_mkdir(8, "d", all),
         hex("00000038 0e 00000008 00000001 64 8000000f 0102030405060708 000003e8 000003e9 000081a4 00000001 00000002"
             " 00000001 00000001 61 00000001 62")},
        {"rmdir", encode_rmdir(9, "d"), hex("0000000a 0f 00000009 00000001 64")},
        {"remove", encode_remove(10, "f"), hex("0000000a 0d 0000000a 00000001 66")},
        {"rename", encode_rename(11, "a", "b"), hex("0000000f 12 0000000b 00000001 61 00000001 62")},
        {"stat", encode_stat(12, "f"), hex("0000000a 11 0000000c 00000001 66")},
        {"lstat", encode_lstat(13, "f"), hex("0000000a 07 0000000d 00000001 66")},
        {"limits", encode_limits_request(14), cat({hex("0000001b c8 0000000e 00000012"), str("limits@openssh.com")})},
        {"fsync", encode_fsync(15, "h"), cat({hex("0000001f c8 0000000f 00000011"), str("fsync@openssh.com"), hex("00000001 68")})},
        {"readlink", encode_readlink(17, "l"), hex("0000000a 13 00000011 00000001 6c")},
        {"fsetstat with mode", encode_fsetstat(18, "h", mode), hex("00000012 0a 00000012 00000001 68 00000004 000001ed")},
        {"posix-rename", encode_posix_rename(19, "a", "b"),
         cat({hex("0000002b c8 00000013 00000018"), str("posix-rename@openssh.com"), hex("00000001 61 00000001 62")})},
        {"extended with fields", encode_extended(16, "x@y", hex("0102")), hex("0000000e c8 00000010 00000003 784079 0102")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SftpRequests, PayloadsAtMost255KiB) {
    Bytes big(kMaxPayload, 0xab);
    // The terms are the length word, type, id, one-character handle with its length, offset and
    // data length, then the payload itself.
    EXPECT_EQ(encode_write(1, "h", 0, big).size(), 4 + 1 + 4 + 5 + 8 + 4 + kMaxPayload);
    // One byte over the limit, so the pair of checks pins the exact boundary.
    big.push_back(0);
    EXPECT_THROW(encode_write(1, "h", 0, big), std::invalid_argument);
    // The header encoder sees only a number, so it has to refuse the size itself. A read carries
    // no payload but is held to the same limit for the length it asks for.
    EXPECT_THROW(encode_write_header(1, "h", 0, big.size()), std::invalid_argument);
    EXPECT_NO_THROW(encode_read(1, "h", 0, kMaxPayload));
    EXPECT_THROW(encode_read(1, "h", 0, kMaxPayload + 1), std::invalid_argument);
}

// The bodies here start at the type byte, since the framer has already taken the length word off.
// std::get throws if the reply decodes to another kind, which fails the test.
TEST(SftpReplies, DecodeEachKind) {
    auto version = std::get<Version>(decode_reply(cat({hex("02 00000003 00000012"), str("limits@openssh.com"), hex("00000001 31")})));
    EXPECT_EQ(version.version, 3u);
    ASSERT_EQ(version.extensions.size(), 1u);
    EXPECT_EQ(version.extensions[0], (Extension{"limits@openssh.com", "1"}));

    auto status = std::get<Status>(decode_reply(cat({hex("65 00000007 00000004 00000007"), str("Failure"), hex("00000000")})));
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, kFailure);
    EXPECT_EQ(status_text(status), "Failure");
    // This status ends after its code, with no message or language tag. It is still accepted, and
    // the text then comes from the code: 2 reads as "No such file".
    auto old_status = std::get<Status>(decode_reply(hex("65 00000001 00000002")));
    EXPECT_EQ(status_text(old_status), "No such file");

    auto handle = std::get<Handle>(decode_reply(hex("66 00000002 00000002 0001")));
    // A handle is opaque bytes and may hold NUL. The explicit length 2 is needed because the
    // literal alone would make an empty string.
    EXPECT_EQ(handle.handle, std::string("\0\1", 2));
    auto data = std::get<Data>(decode_reply(hex("67 00000003 00000003 616263")));
    EXPECT_EQ(data.data, "abc");
    EXPECT_EQ(reply_id(data), 3u);
    // A version reply carries no request id, so there is nothing to match it to a request by.
    EXPECT_EQ(reply_id(version), std::nullopt);

    // Each entry is a filename, a longname and attributes. The first entry's flags 0x0d are 1 + 4
    // + 8: size, permissions and times, with no owner between them. The second entry's flags are
    // zero, so its attributes stay at their defaults.
    auto name = std::get<Name>(decode_reply(hex("68 00000004 00000002"
                                                " 00000001 61 00000000 0000000d 0000000000000005 000041ed 00000001 00000002"
                                                " 00000001 62 00000002 6c6c 00000000")));
    // ASSERT stops the test here, because the lines below index into the entries.
    ASSERT_EQ(name.entries.size(), 2u);
    EXPECT_EQ(name.entries[0].filename, "a");
    EXPECT_EQ(name.entries[0].attrs.size, 5u);
    EXPECT_EQ(name.entries[0].attrs.permissions, 040755u);
    EXPECT_EQ(name.entries[0].attrs.atime_mtime, std::make_pair(1u, 2u));
    EXPECT_EQ(name.entries[1].longname, "ll");
    EXPECT_EQ(name.entries[1].attrs, Attrs{});

    auto attrs = std::get<AttrsReply>(decode_reply(hex("69 00000005 80000002 00000001 00000002 00000001 00000001 6b 00000001 76")));
    EXPECT_EQ(attrs.attrs.uid_gid, std::make_pair(1u, 2u));
    ASSERT_EQ(attrs.attrs.extended.size(), 1u);
    EXPECT_EQ(attrs.attrs.extended[0], std::make_pair(std::string("k"), std::string("v")));

    // The reply body is four 64-bit numbers: the largest packet, read and write, then a fourth
    // that is not checked here.
    auto limits = decode_limits(std::get<ExtendedReply>(decode_reply(
        hex("c9 00000006 0000000000040000 0000000000020000 0000000000020000 0000000000000400"))));
    EXPECT_EQ(limits.max_packet, 0x40000u);
    EXPECT_EQ(read_length(limits), 0x20000u);
    EXPECT_EQ(write_length(limits), 0x20000u);
    // A limit of zero means that none was stated, so the read length falls back to kMaxPayload. A
    // missing write length is taken from the packet size less 1024 bytes: 262144 - 1024 = 261120.
    EXPECT_EQ(read_length(Limits{}), kMaxPayload);
    EXPECT_EQ(write_length(Limits{0x40000, 0, 0, 0}), 0x40000u - 1024);
}

TEST(SftpReplies, RefusesBrokenReplies) {
    // The 257-byte handle is complete, so it is refused for its size and not as cut short. The
    // huge counts have few or no bytes behind them, and the "data left over" body is valid except
    // for one extra byte at its end.
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"unknown type", hex("63 00000001")},
        {"request sent back", hex("05 00000001")},
        {"status without code", hex("65 00000001")},
        {"status message cut short", hex("65 00000001 00000004 00000009 4661")},
        {"handle length past the end", hex("66 00000001 7fffffff 00")},
        {"handle longer than 256", cat({hex("66 00000001 00000101"), Bytes(257, 0)})},
        {"data left over", hex("67 00000001 00000001 61 00")},
        {"name count larger than the reply", hex("68 00000001 ffffffff 00000001 61 00000000 00000000")},
        {"name entry cut in its attributes", hex("68 00000001 00000001 00000001 61 00000000 00000001 0000")},
        {"unknown attribute flag", hex("69 00000001 00000010")},
        {"extended attribute count lies", hex("69 00000001 80000000 7fffffff")},
        {"version extension without a version", cat({hex("02 00000003 00000001"), str("x")})},
    };
    // The exception type matters: a count of ffffffff that led to a huge allocation would throw
    // something else and fail here.
    for (const auto& [what, body] : cases) EXPECT_THROW(decode_reply(body), PacketError) << what;
    // Four 8-byte numbers need 32 bytes, and this is one short.
    EXPECT_THROW(decode_limits(ExtendedReply{1, std::string(31, '\0')}), PacketError);
}

TEST(SftpExtensions, ExactVersionTextsOnly) {
    auto ext = [](std::vector<Extension> e) { return announced_extensions(Version{3, std::move(e)}); };
    EXPECT_EQ(ext({{"limits@openssh.com", "1"}, {"hardlink@openssh.com", "1"}, {"fsync@openssh.com", "1"},
                   {"statvfs@openssh.com", "2"}, {"expand-path@openssh.com", "1"}, {"posix-rename@openssh.com", "1"}}),
              (ServerExtensions{true, true, true, true, true, true}));
    // Each entry misses in one way: another version number, a trailing space, an empty version,
    // another domain or an unknown name. None of them may switch anything on.
    EXPECT_EQ(ext({{"limits@openssh.com", "2"}, {"statvfs@openssh.com", "1"}, {"fsync@openssh.com", "1 "},
                   {"hardlink@openssh.com", ""}, {"posix-rename@openssh.org", "1"}, {"other@example.com", "1"}}),
              ServerExtensions{});
    // Shows that the fourth flag belongs to statvfs, which the all-true case above cannot tell.
    // The sixth value is left to its default.
    EXPECT_EQ(ext({{"statvfs@openssh.com", "2"}}), (ServerExtensions{false, false, false, true, false}));
}

TEST(SftpFramer, SplitsAndBoundsTheStream) {
    PacketFramer f;
    // The packets take 9 and 6 bytes. The first feed ends inside the length word, the second
    // leaves the first body one byte short, and the third completes both, so two bodies come out
    // with no feed between them.
    Bytes two = cat({hex("00000005 67 00000001"), hex("00000002 68 00")});
    f.feed(std::span(two).first(3));
    EXPECT_FALSE(f.next());
    f.feed(std::span(two).subspan(3, 5));
    EXPECT_FALSE(f.next());
    f.feed(std::span(two).subspan(8));
    EXPECT_EQ(next_body(f), hex("67 00000001"));
    EXPECT_EQ(next_body(f), hex("68 00"));
    EXPECT_FALSE(f.next());

    PacketFramer big;
    // The length 0x40001 is one over 256 KiB and is refused from the length word alone, before any
    // of the body arrives.
    big.feed(hex("00040001"));
    EXPECT_THROW(big.next(), PacketError);
    PacketFramer zero;
    // A body needs at least its type byte, so a length of zero is an error and not an empty
    // packet.
    zero.feed(hex("00000000"));
    EXPECT_THROW(zero.next(), PacketError);
}

// The SSH wire reader under these packets, the agent's replies and key blobs: each read takes
// exactly its field, and one that runs past the end names the field.
TEST(WireReader, ReadsFieldsAndNamesTheOneCutShort) {
    using vrlq::ssh::WireError;
    using vrlq::ssh::WireReader;
    // The reads below must follow this layout, since each starts where the last one stopped. The
    // 64-bit field has different halves, 3 and 4, to show a swap.
    Bytes fields = hex("07 00000102 0000000300000004 00000003 616263 7a7a");
    WireReader r(fields);
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u32(), 0x102u);
    EXPECT_EQ(r.u64(), 0x300000004u);
    EXPECT_EQ(r.text(), "abc");
    auto rest = r.rest();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), str("zz"));
    // rest() also moves the reader to the end.
    EXPECT_TRUE(r.empty());

    // Gives the error's text, which should be just the field name passed to the read, or "read"
    // when nothing was thrown.
    auto field_cut_short = [](const Bytes& bytes, auto read) -> std::string {
        WireReader in(bytes);
        try {
            read(in);
        } catch (const WireError& e) {
            return e.what();
        }
        return "read";
    };
    // The length ffffffff would wrap round if it were added to a position in 32 bits. A string of
    // length zero is complete with no bytes after its length, so it is the one case that succeeds.
    std::vector<std::tuple<const char*, Bytes, std::function<void(WireReader&)>, const char*>> cases = {
        {"empty", {}, [](WireReader& in) { in.u8("a type"); }, "a type"},
        {"three bytes of a number", hex("000001"), [](WireReader& in) { in.u32("a count"); }, "a count"},
        {"half of a long number", hex("00000001"), [](WireReader& in) { in.u64("a size"); }, "a size"},
        {"length past the end", hex("ffffffff 61"), [](WireReader& in) { in.string("a name"); }, "a name"},
        {"string one byte short", hex("00000002 61"), [](WireReader& in) { in.text("a name"); }, "a name"},
        {"empty string", hex("00000000"), [](WireReader& in) { in.text("a name"); }, "read"},
    };
    for (const auto& [what, bytes, read, field] : cases) EXPECT_EQ(field_cut_short(bytes, read), field) << what;

    EXPECT_EQ(vrlq::ssh::key_type_in_blob(cat({hex("0000000b"), str("ssh-ed25519"), hex("00000000")})), "ssh-ed25519");
    // The length says 12 but only 11 characters follow. A broken blob gives an empty key type here
    // and not an exception.
    EXPECT_EQ(vrlq::ssh::key_type_in_blob(cat({hex("0000000c"), str("ssh-ed25519")})), "");
    EXPECT_EQ(vrlq::ssh::key_type_in_blob(hex("0000")), "");

    // The packets' own sentence around it.
    try {
        decode_reply(hex("65 00000001"));
        // Without this the test would pass when nothing is thrown, because the check on the text
        // sits in the catch block.
        ADD_FAILURE() << "a status without its code was read";
    } catch (const PacketError& e) {
        EXPECT_STREQ(e.what(), "truncated reply: missing a status code");
    }
}

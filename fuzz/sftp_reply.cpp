// What an SFTP server sends: the byte stream cut into replies, and each reply decoded.
#include "fuzz/fuzz.h"
#include "ssh/sftp/sftp_packets.h"

using namespace vrlq::ssh::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    try {
        (void)decode_reply(in);  // the input as one reply body
    } catch (const PacketError&) {
    }
    try {
        PacketFramer framer;
        framer.feed(in.first(size / 2));  // the stream arriving in two pieces
        framer.feed(in.subspan(size / 2));
        while (auto body = framer.next()) {
            VRLQ_FUZZ_CHECK(!body->empty() && body->size() <= kMaxReplyLength);
            try {
                Reply r = decode_reply(*body);
                if (auto* ext = std::get_if<ExtendedReply>(&r)) (void)decode_limits(*ext);
            } catch (const PacketError&) {
            }
        }
    } catch (const PacketError&) {
    }
    return 0;
}

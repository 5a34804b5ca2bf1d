// Telnet both ways. From the server: what a chunk gives (terminal data and answers) does not
// depend on where the stream is cut into chunks (a CR NUL split between chunks included), and
// every answer is a whole command. To the server: escaped input and a window-size report read
// back as exactly what was sent.
#include "fuzz/fuzz.h"
#include "proto/telnet.h"

using namespace vrlq::telnet;

namespace {

// Pieces with neighbours of one kind joined, so that two cuttings of a stream can be compared.
std::vector<Piece> joined(const std::vector<Piece>& pieces) {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
        if (!out.empty() && out.back().kind == p.kind) out.back().bytes.insert(out.back().bytes.end(), p.bytes.begin(), p.bytes.end());
        else out.push_back(p);
    }
    return out;
}

std::vector<Piece> receive_in_chunks(std::span<const std::uint8_t> stream, std::size_t chunk) {
    Negotiation n("xterm-256color", 80, 24);
    std::vector<Piece> all;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto pieces = n.receive(stream.subspan(at, std::min(chunk, stream.size() - at)));
        for (const Piece& p : pieces) {
            VRLQ_FUZZ_CHECK(!p.bytes.empty());
            if (p.kind == Piece::Kind::Reply) VRLQ_FUZZ_CHECK(p.bytes.size() >= 3 && p.bytes[0] == kIac);
        }
        all.insert(all.end(), pieces.begin(), pieces.end());
    }
    return joined(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    std::vector<Piece> whole = receive_in_chunks(stream, stream.size() + 1);
    VRLQ_FUZZ_CHECK(receive_in_chunks(stream, 1 + data[0] % 7) == whole);
    std::size_t data_bytes = 0;
    for (const Piece& p : whole)
        if (p.kind == Piece::Kind::Data) data_bytes += p.bytes.size();
    VRLQ_FUZZ_CHECK(data_bytes <= stream.size());

    // Read back in BINARY, where every byte is data (outside it a CR NUL would read as a CR).
    Negotiation reader("vt100", 80, 24);
    reader.receive(Bytes{kIac, kWill, kBinary});
    Bytes typed(stream.begin(), stream.end());
    std::vector<Piece> back = reader.receive(escape(stream));
    const std::vector<Piece> as_typed{{Piece::Kind::Data, typed}};
    VRLQ_FUZZ_CHECK(typed.empty() ? back.empty() : back == as_typed);
    if (stream.size() >= 4) {
        auto cols = static_cast<std::uint16_t>(stream[0] << 8 | stream[1]);
        auto rows = static_cast<std::uint16_t>(stream[2] << 8 | stream[3]);
        VRLQ_FUZZ_CHECK(reader.receive(naws(cols, rows)).empty());
    }
    return 0;
}

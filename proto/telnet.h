#pragma once
// Telnet (RFC 854) as this client speaks it: a fixed opening offer, the answers to the server's
// option requests (BINARY, ECHO, SGA, TTYPE, NAWS), the terminal type, the window size, and
// IAC escaping both ways. Pure functions over bytes; the transport owns the socket.
// Only a change of an option's state is answered (RFC 1143): a request for the state an option
// already has, or the answer to our own request, gets no reply, so that two sides that
// acknowledge each other (or a port that echoes) cannot negotiate for ever.
// A Synch (RFC 854: IAC DM sent with TCP urgent data, which is read in line) drops the data that
// comes before the Data Mark; the commands among it still count, and IAC DM itself is no data.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vrlq::telnet {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kDm = 242,
                             kSe = 240;
inline constexpr std::uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31;
inline constexpr std::uint8_t kIs = 0, kSend = 1;

// IAC WILL TTYPE, IAC WILL NAWS, IAC DO SGA, IAC DO ECHO: sent first on every connection.
Bytes opening_offer();
// The window size report: IAC SB NAWS, cols and rows big-endian (255 doubled), IAC SE.
Bytes naws(std::uint16_t cols, std::uint16_t rows);
// What the page typed, with every IAC doubled.
Bytes escape(std::span<const std::uint8_t> data);

// One piece of a received chunk, in order: terminal data, or bytes to send back to the server.
struct Piece {
    enum class Kind { Data, Reply } kind;
    Bytes bytes;
    bool operator==(const Piece&) const = default;
};

// The negotiation state of one connection. A command split across two chunks is parsed as one,
// and so is a CR NUL: unless the server sends BINARY, the NUL after a CR never reaches the terminal.
class Negotiation {
public:
    Negotiation(std::string term_type, std::uint16_t cols, std::uint16_t rows);

    // `before_mark`: the whole chunk comes before the Data Mark of a Synch, so its data is dropped.
    std::vector<Piece> receive(std::span<const std::uint8_t> chunk, bool before_mark = false);
    // Stores the size; gives the report to send when the server has agreed to NAWS.
    std::optional<Bytes> resize(std::uint16_t cols, std::uint16_t rows);

private:
    enum class Parse { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
    void take_data(std::uint8_t b, Bytes& data, bool drop);
    // One side of one option: off, on, or asked for by us and not answered yet.
    enum class Option : std::uint8_t { Off, On, Asked };
    void negotiate(std::uint8_t command, std::uint8_t option, std::vector<Piece>& out);
    void subnegotiation_ended(std::vector<Piece>& out);

    Bytes subnegotiation_;
    std::string term_type_;
    std::array<Option, 256> ours_{};    // options on our side; TTYPE and NAWS offered at the start
    std::array<Option, 256> theirs_{};  // options on the server's side; SGA and ECHO asked for at the start
    Parse parse_ = Parse::Data;
    std::uint8_t command_ = 0;
    std::uint16_t cols_, rows_;
    bool after_cr_ = false;  // the last data byte was a CR, perhaps at the end of the previous chunk
};

}  // namespace vrlq::telnet

#include "proto/telnet.h"

#include <algorithm>

namespace vrlq::telnet {

namespace {

// Only the first two bytes of a subnegotiation are looked at; a server that never ends one must
// not make it grow without end.
constexpr std::size_t kSubnegotiationKept = 64;

bool has(const std::vector<std::uint8_t>& list, std::uint8_t option) {
    return std::find(list.begin(), list.end(), option) != list.end();
}

void remove(std::vector<std::uint8_t>& list, std::uint8_t option) {
    list.erase(std::remove(list.begin(), list.end(), option), list.end());
}

void put_escaped(Bytes& out, std::uint8_t b) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
}

Piece reply(std::initializer_list<std::uint8_t> b) { return {Piece::Kind::Reply, Bytes(b)}; }

}  // namespace

Bytes opening_offer() { return {IAC, WILL, TTYPE, IAC, WILL, NAWS, IAC, DO, SGA, IAC, DO, ECHO}; }

Bytes naws(std::uint16_t cols, std::uint16_t rows) {
    Bytes out{IAC, SB, NAWS};
    for (std::uint16_t v : {cols, rows}) {
        put_escaped(out, static_cast<std::uint8_t>(v >> 8));
        put_escaped(out, static_cast<std::uint8_t>(v & 0xff));
    }
    out.insert(out.end(), {IAC, SE});
    return out;
}

Bytes escape(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + data.size() / 64);
    for (std::uint8_t b : data) put_escaped(out, b);
    return out;
}

Negotiation::Negotiation(std::string term_type, std::uint16_t cols, std::uint16_t rows)
    : term_type_(std::move(term_type)), cols_(cols), rows_(rows) {}

std::vector<Piece> Negotiation::receive(std::span<const std::uint8_t> chunk) {
    std::vector<Piece> out;
    Bytes data;
    auto close_data = [&] {
        if (!data.empty()) out.push_back({Piece::Kind::Data, std::move(data)});
        data = {};
    };
    for (std::uint8_t b : chunk) {
        switch (parse_) {
            case Parse::Data:
                if (b == IAC) parse_ = Parse::Command;
                else data.push_back(b);
                break;
            case Parse::Command:
                if (b >= WILL && b <= DONT) {
                    command_ = b;
                    parse_ = Parse::Option;
                } else if (b == SB) {
                    subnegotiation_.clear();
                    parse_ = Parse::Subnegotiation;
                } else {
                    if (b == IAC) data.push_back(IAC);
                    parse_ = Parse::Data;  // other commands (NOP, AYT, …) get no answer
                }
                break;
            case Parse::Option:
                close_data();
                negotiate(command_, b, out);
                parse_ = Parse::Data;
                break;
            case Parse::Subnegotiation:
                if (b == IAC) parse_ = Parse::SubnegotiationCommand;
                else if (subnegotiation_.size() < kSubnegotiationKept) subnegotiation_.push_back(b);
                break;
            case Parse::SubnegotiationCommand:
                if (b == SE) {
                    close_data();
                    subnegotiation_ended(out);
                    parse_ = Parse::Data;
                } else if (b == IAC) {
                    if (subnegotiation_.size() < kSubnegotiationKept) subnegotiation_.push_back(IAC);
                    parse_ = Parse::Subnegotiation;
                } else {
                    parse_ = Parse::Data;  // malformed: the subnegotiation is abandoned
                }
                break;
        }
    }
    close_data();
    return out;
}

void Negotiation::negotiate(std::uint8_t command, std::uint8_t option, std::vector<Piece>& out) {
    switch (command) {
        case WILL:
            if (has(remote_options_, option)) return;
            remote_options_.push_back(option);
            if (option == BINARY || option == ECHO || option == SGA) out.push_back(reply({IAC, DO, option}));
            else out.push_back(reply({IAC, DONT, option}));
            return;
        case WONT:
            remove(remote_options_, option);
            out.push_back(reply({IAC, DONT, option}));
            return;
        case DO:
            if (option == NAWS && has(local_options_, NAWS) && !naws_agreed_) {
                // The server acknowledges our offer: no answer, but the size goes out.
                naws_agreed_ = true;
                out.push_back({Piece::Kind::Reply, naws(cols_, rows_)});
                return;
            }
            if (has(local_options_, option)) return;
            local_options_.push_back(option);
            if (option == BINARY || option == SGA || option == TTYPE || option == NAWS) {
                out.push_back(reply({IAC, WILL, option}));
                if (option == NAWS) {
                    naws_agreed_ = true;
                    out.push_back({Piece::Kind::Reply, naws(cols_, rows_)});
                }
            } else {
                out.push_back(reply({IAC, WONT, option}));
            }
            return;
        case DONT:
            remove(local_options_, option);
            if (option == NAWS) naws_agreed_ = false;
            out.push_back(reply({IAC, WONT, option}));
            return;
    }
}

void Negotiation::subnegotiation_ended(std::vector<Piece>& out) {
    if (subnegotiation_.size() < 2 || subnegotiation_[0] != TTYPE || subnegotiation_[1] != SEND) return;
    Bytes r{IAC, SB, TTYPE, IS};
    for (char c : term_type_) put_escaped(r, static_cast<std::uint8_t>(c));
    r.insert(r.end(), {IAC, SE});
    out.push_back({Piece::Kind::Reply, std::move(r)});
}

std::optional<Bytes> Negotiation::resize(std::uint16_t cols, std::uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
    if (!naws_agreed_) return std::nullopt;
    return naws(cols, rows);
}

}  // namespace vrlq::telnet

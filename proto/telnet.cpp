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
    if (b == kIac) out.push_back(kIac);
}

Piece reply(std::initializer_list<std::uint8_t> b) { return {Piece::Kind::Reply, Bytes(b)}; }

}  // namespace

Bytes opening_offer() { return {kIac, kWill, kTtype, kIac, kWill, kNaws, kIac, kDo, kSga, kIac, kDo, kEcho}; }

Bytes naws(std::uint16_t cols, std::uint16_t rows) {
    Bytes out{kIac, kSb, kNaws};
    for (std::uint16_t v : {cols, rows}) {
        put_escaped(out, static_cast<std::uint8_t>(v >> 8));
        put_escaped(out, static_cast<std::uint8_t>(v & 0xff));
    }
    out.insert(out.end(), {kIac, kSe});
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
                if (b == kIac) parse_ = Parse::Command;
                else take_data(b, data);
                break;
            case Parse::Command:
                if (b >= kWill && b <= kDont) {
                    command_ = b;
                    parse_ = Parse::Option;
                } else if (b == kSb) {
                    subnegotiation_.clear();
                    parse_ = Parse::Subnegotiation;
                } else {
                    if (b == kIac) take_data(kIac, data);
                    parse_ = Parse::Data;  // other commands (NOP, AYT, …) get no answer
                }
                break;
            case Parse::Option:
                close_data();
                negotiate(command_, b, out);
                parse_ = Parse::Data;
                break;
            case Parse::Subnegotiation:
                if (b == kIac) parse_ = Parse::SubnegotiationCommand;
                else if (subnegotiation_.size() < kSubnegotiationKept) subnegotiation_.push_back(b);
                break;
            case Parse::SubnegotiationCommand:
                if (b == kSe) {
                    close_data();
                    subnegotiation_ended(out);
                    parse_ = Parse::Data;
                } else if (b == kIac) {
                    if (subnegotiation_.size() < kSubnegotiationKept) subnegotiation_.push_back(kIac);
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

void Negotiation::take_data(std::uint8_t b, Bytes& data) {
    // Outside BINARY the server sends a bare CR as CR NUL (RFC 854): the NUL is padding, not text.
    bool padding = b == 0 && after_cr_ && !has(remote_options_, kBinary);
    if (!padding) data.push_back(b);
    after_cr_ = b == '\r';
}

void Negotiation::negotiate(std::uint8_t command, std::uint8_t option, std::vector<Piece>& out) {
    switch (command) {
        case kWill:
            if (has(remote_options_, option)) return;
            remote_options_.push_back(option);
            if (option == kBinary || option == kEcho || option == kSga) out.push_back(reply({kIac, kDo, option}));
            else out.push_back(reply({kIac, kDont, option}));
            return;
        case kWont:
            remove(remote_options_, option);
            out.push_back(reply({kIac, kDont, option}));
            return;
        case kDo:
            if (option == kNaws && has(local_options_, kNaws) && !naws_agreed_) {
                // The server acknowledges our offer: no answer, but the size goes out.
                naws_agreed_ = true;
                out.push_back({Piece::Kind::Reply, naws(cols_, rows_)});
                return;
            }
            if (has(local_options_, option)) return;
            local_options_.push_back(option);
            if (option == kBinary || option == kSga || option == kTtype || option == kNaws) {
                out.push_back(reply({kIac, kWill, option}));
                if (option == kNaws) {
                    naws_agreed_ = true;
                    out.push_back({Piece::Kind::Reply, naws(cols_, rows_)});
                }
            } else {
                out.push_back(reply({kIac, kWont, option}));
            }
            return;
        case kDont:
            remove(local_options_, option);
            if (option == kNaws) naws_agreed_ = false;
            out.push_back(reply({kIac, kWont, option}));
            return;
    }
}

void Negotiation::subnegotiation_ended(std::vector<Piece>& out) {
    if (subnegotiation_.size() < 2 || subnegotiation_[0] != kTtype || subnegotiation_[1] != kSend) return;
    Bytes r{kIac, kSb, kTtype, kIs};
    for (char c : term_type_) put_escaped(r, static_cast<std::uint8_t>(c));
    r.insert(r.end(), {kIac, kSe});
    out.push_back({Piece::Kind::Reply, std::move(r)});
}

std::optional<Bytes> Negotiation::resize(std::uint16_t cols, std::uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
    if (!naws_agreed_) return std::nullopt;
    return naws(cols, rows);
}

}  // namespace vrlq::telnet

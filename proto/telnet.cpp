#include "proto/telnet.h"

namespace vrlq::telnet {

namespace {

// Only the first two bytes of a subnegotiation are looked at; a server that never ends one must
// not make it grow without end.
constexpr std::size_t kSubnegotiationKept = 64;

// What we agree to when the server asks: it may echo and suppress go-ahead, and send binary;
// we send binary, our terminal type and our window size.
bool we_accept_theirs(std::uint8_t option) { return option == kBinary || option == kEcho || option == kSga; }
bool we_accept_ours(std::uint8_t option) {
    return option == kBinary || option == kSga || option == kTtype || option == kNaws;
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
    : term_type_(std::move(term_type)), cols_(cols), rows_(rows) {
    // What the opening offer asks for.
    ours_[kTtype] = ours_[kNaws] = Option::Asked;
    theirs_[kSga] = theirs_[kEcho] = Option::Asked;
}

std::vector<Piece> Negotiation::receive(std::span<const std::uint8_t> chunk, bool before_mark) {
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
                else take_data(b, data, before_mark);
                break;
            case Parse::Command:
                if (b >= kWill && b <= kDont) {
                    command_ = b;
                    parse_ = Parse::Option;
                } else if (b == kSb) {
                    subnegotiation_.clear();
                    parse_ = Parse::Subnegotiation;
                } else {
                    if (b == kIac) take_data(kIac, data, before_mark);
                    parse_ = Parse::Data;  // other commands (NOP, DM, AYT, …) get no answer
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

void Negotiation::take_data(std::uint8_t b, Bytes& data, bool drop) {
    // Outside BINARY the server sends a bare CR as CR NUL (RFC 854): the NUL is padding, not text.
    bool padding = b == 0 && after_cr_ && theirs_[kBinary] != Option::On;
    if (!padding && !drop) data.push_back(b);
    after_cr_ = b == '\r';
}

// RFC 1143 without our own requests to turn an option off (we make none): a request that changes
// an option's state is answered, an answer to our request settles it silently, and a request for
// the state the option has already gets nothing.
void Negotiation::negotiate(std::uint8_t command, std::uint8_t option, std::vector<Piece>& out) {
    const bool enable = command == kWill || command == kDo;
    const bool about_theirs = command == kWill || command == kWont;
    Option& side = about_theirs ? theirs_[option] : ours_[option];
    const Option before = side;
    if (enable) {
        if (before == Option::On) return;
        const bool accepted = before == Option::Asked || (about_theirs ? we_accept_theirs(option) : we_accept_ours(option));
        side = accepted ? Option::On : Option::Off;
        if (before == Option::Off) {
            std::uint8_t verb = about_theirs ? (accepted ? kDo : kDont) : (accepted ? kWill : kWont);
            out.push_back(reply({kIac, verb, option}));
        }
        // Our size goes out as NAWS comes into force.
        if (!about_theirs && option == kNaws && accepted) out.push_back({Piece::Kind::Reply, naws(cols_, rows_)});
        return;
    }
    if (before == Option::Off) return;
    side = Option::Off;
    if (before == Option::On) out.push_back(reply({kIac, about_theirs ? kDont : kWont, option}));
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
    if (ours_[kNaws] != Option::On) return std::nullopt;
    return naws(cols, rows);
}

}  // namespace vrlq::telnet

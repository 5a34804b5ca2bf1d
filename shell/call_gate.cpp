/*
 * Parses the message into `call`, then tests the key before the id, so a wrong key gives WrongKey
 * whatever the id.
 */
#include "shell/call_gate.h"

#include "shell/invocation_key.h"

namespace vrlq::shell {

Admission admit_call(std::string_view text, std::string_view key, wire::IncomingCall& call) {
    call = wire::read_call(text);
    if (!call.key || !same_key(*call.key, key)) return Admission::WrongKey;
    if (!call.id || !call.id->is_number_integer()) return Admission::Malformed;
    return Admission::Admitted;
}

}  // namespace vrlq::shell

#pragma once
// The shell's judgement of one message from the page, before anything else sees it: a message
// without the run's key is dropped (it never came from our bridge); a call with the key gets
// exactly one answer under its own id, a refusal sentence when it cannot run.
#include "app/bridge/wire.h"

#include <string_view>

namespace vrlq::shell {

enum class Admission {
    WrongKey,   // missing or different key: dropped, with one line on standard error
    Malformed,  // the right key but no integer id to answer under: dropped, with one line
    Admitted,   // answer it: run it, or answer call.refusal when that is set
};

Admission admit_call(std::string_view text, std::string_view key, wire::IncomingCall& call);

}  // namespace vrlq::shell

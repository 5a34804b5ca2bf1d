#pragma once
#include "core/async_mutex.h"

#include <memory>

namespace vrlq {

class PromptBroker;

// The state `prompts`: the broker that asks the user questions, once one exists.
struct PromptBrokerSlot {
    AsyncMutex lock;
    std::shared_ptr<PromptBroker> broker;
};

}  // namespace vrlq

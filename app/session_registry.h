#pragma once
#include "core/async_mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vrlq {

class SessionHandle;
struct FlowCounters;

// The state `sessions`: open sessions and their output flow counters by session id.
struct SessionRegistry {
    AsyncMutex handles_lock;
    std::map<std::string, std::shared_ptr<SessionHandle>> handles;
    AsyncMutex flows_lock;
    std::map<std::string, std::shared_ptr<FlowCounters>> flows;
    std::atomic<std::uint64_t> next_id{0};
};

}  // namespace vrlq

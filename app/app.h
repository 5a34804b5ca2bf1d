#pragma once
// The back end as one object: the runtime, the five process-wide states and the host that shows
// the page. Created once at start-up, lives until the process ends.
#include "app/file_handles.h"
#include "app/host.h"
#include "app/inventory_db.h"
#include "app/prompt_broker.h"
#include "app/session/session_registry.h"
#include "app/vault_state.h"
#include "core/runtime.h"

#include <memory>

namespace vrlq {

struct States {
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<PromptBrokerSlot> prompts;
    std::shared_ptr<FileHandles> files;
    std::shared_ptr<VaultState> vault;
    std::shared_ptr<InventoryDb> db;
};

class App {
public:
    App(Host& host, Runtime& runtime) : host_(host), runtime_(runtime) {}
    Host& host() { return host_; }
    Runtime& runtime() { return runtime_; }
    States& states() { return states_; }

private:
    Host& host_;
    Runtime& runtime_;
    States states_;
};

// Creates the five states in order and opens the inventory; never fails.
void setup_app(App& app);

}  // namespace vrlq

#include "app/app.h"
#include "core/spawn.h"

#include <csignal>

namespace vrlq {

void setup_app(App& app) {
    // A write past the process's file-size limit then fails with EFBIG like a full disk, where the
    // one writer concerned can say so, instead of ending the whole program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Every session, forward connection and file transfer holds descriptors: the soft limit (often
    // 1024) goes up to the hard one, so that many idle connections to a forward do not leave new
    // sessions failing with "Too many open files". The programs we start get the old limit back.
    raise_descriptor_limit();
    auto& s = app.states();
    s.sessions = std::make_shared<SessionRegistry>();
    s.prompts = std::make_shared<PromptBrokerSlot>();
    s.files = std::make_shared<FileHandles>();
    s.vault = std::make_shared<VaultState>();
    auto opened = open_inventory_db();
    s.db = std::make_shared<InventoryDb>(std::move(opened.conn), std::move(opened.warning));
}

}  // namespace vrlq

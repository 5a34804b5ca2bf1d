#include "app/shutdown.h"

namespace vrlq {

void shutdown_sessions(App&) {
    // No transports are built yet; sessions will be closed here once they exist.
}

}  // namespace vrlq

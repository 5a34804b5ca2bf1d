#pragma once
#include "core/async_mutex.h"

#include <map>
#include <memory>
#include <string>

namespace vrlq {

namespace ssh {
class SftpClient;
}

// The state `files`: the SFTP client of each SSH session, opened by its first file command (the
// session's connection is found through the session registry).
struct FileHandles {
    AsyncMutex sftp_lock;
    std::map<std::string, std::shared_ptr<ssh::SftpClient>> sftp;
};

}  // namespace vrlq

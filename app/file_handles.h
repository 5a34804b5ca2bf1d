#pragma once
#include "core/async_mutex.h"

#include <map>
#include <memory>
#include <string>

namespace vrlq {

namespace ssh {
class Connection;
class SftpClient;
}  // namespace ssh

// The state `files`: the SSH connection and the lazily opened SFTP client of each SSH session.
struct FileHandles {
    AsyncMutex ssh_lock;
    std::map<std::string, std::shared_ptr<ssh::Connection>> ssh;
    AsyncMutex sftp_lock;
    std::map<std::string, std::shared_ptr<ssh::SftpClient>> sftp;
};

}  // namespace vrlq

#pragma once
// A file the user may point anywhere (known_hosts, a key, an SSH or PuTTY configuration), opened
// for reading whole: opening never waits on a FIFO or a device, the descriptor is never inherited
// by a program started later, and anything but a regular file is refused.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace vrlq {

class RegularFile {
public:
    // Throws Error with the reason: "Permission denied (os error 13)", "Is a directory (os error
    // 21)", "not a regular file".
    explicit RegularFile(const std::filesystem::path& p);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Device and inode: the same file under any name or link.
    std::pair<std::uint64_t, std::uint64_t> identity() const { return {device_, inode_}; }
    std::uint64_t size() const { return size_; }
    // The whole file up to the size it had when opened, so a file still being written ends
    // there. Throws Error("larger than 16 MiB") past `limit`, or the read's failure.
    std::string read_all(std::size_t limit);

private:
    int fd_ = -1;
    std::uint64_t device_ = 0, inode_ = 0, size_ = 0;
};

}  // namespace vrlq

/*
 * Opens a path once, then checks, identifies and reads the file through that one descriptor, so a
 * path replaced later changes nothing; reading moves the offset and nothing rewinds it, so read
 * the contents once per object.
 */
#include "core/regular_file.h"

#include "core/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vrlq {

RegularFile::RegularFile(const std::filesystem::path& p) {
    // Non-blocking, so that a FIFO put where a file belongs cannot hold a shared thread.
    fd_ = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw Error(os_error_text(errno));
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // Saved first because close may overwrite errno; closed by hand because a throwing
        // constructor never runs the destructor.
        int err = errno;
        ::close(fd_);
        throw Error(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw Error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::string RegularFile::read_all(std::size_t limit) {
    // The shift turns bytes into whole MiB: 16777216 >> 20 is 16.
    if (size_ > limit) throw Error("larger than " + std::to_string(limit >> 20) + " MiB");
    std::string out(size_, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(os_error_text(errno));
        if (n == 0) break;  // shortened while we read
        got += static_cast<std::size_t>(n);
    }
    // Cuts the unfilled zero bytes after an early end: size 100 with 60 read returns 60.
    out.resize(got);
    return out;
}

}  // namespace vrlq

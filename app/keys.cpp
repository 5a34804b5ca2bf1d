// key_generate and default_key_dir: new SSH key pairs written as OpenSSH key files.
#include "app/app.h"
#include "app/inventory_commands.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/user_paths.h"
#include "ssh/keys/keygen.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace vrlq {

namespace {

std::string already_exists(const std::string& path) { return path + " already exists — choose another name"; }

// Writes all of `text` to `fd` and syncs it; errno is left set on failure.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0;
}

// The private key: created here and nowhere else (never through a link, never over a file that
// appeared meanwhile), the user's alone while written, read-only once complete. A file that could
// not be written whole is removed again, so the name stays free for another try.
void write_private_key(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw Error(already_exists(path));
        throw ssh::KeyGenError::cannot_write(path, os_error_text(errno));
    }
    bool ok = write_all(fd, text) && ::fchmod(fd, 0400) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        throw ssh::KeyGenError::cannot_write(path, os_error_text(err));
    }
}

// The public key replaces a regular file that is there, but never through a link, and never a
// FIFO or a device in its place (opening one never waits).
void write_public_key(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) throw ssh::KeyGenError::cannot_write(path, os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ssh::KeyGenError::cannot_write(path, "not a regular file");
    }
    bool ok = ::ftruncate(fd, 0) == 0 && write_all(fd, text);
    int err = errno;
    ::close(fd);
    if (!ok) throw ssh::KeyGenError::cannot_write(path, os_error_text(err));
}

asio::awaitable<Json> key_generate(Args& a) {
    std::string key_type = a.text("keyType");
    std::uint64_t bits = a.uinteger("bits");
    std::string comment = a.text("comment");
    std::optional<std::string> passphrase = a.opt_text("passphrase");
    std::string path(trim_space(a.path("path")));
    if (path.empty()) throw Error("choose where to save the key");
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) throw Error(already_exists(path));
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        create_private_directories(parent, ec);
        if (ec) throw Error(os_error_text(ec.value()));
    }

    auto make = [key_type = std::move(key_type), bits, comment = std::move(comment), passphrase = std::move(passphrase)]() mutable {
        struct Wipe {
            std::optional<std::string>& text;
            ~Wipe() {
                if (text) OPENSSL_cleanse(text->data(), text->size());
            }
        } wipe{passphrase};
        return ssh::generate_key_pair(key_type, bits, comment, passphrase);
    };
    ssh::KeyPair pair = co_await run_blocking(a.app().runtime(), std::move(make));

    std::string public_path = path + ".pub";
    auto write = [&path, &public_path, &pair] {
        write_private_key(path, pair.private_key);
        write_public_key(public_path, pair.public_line + "\n");
        return true;  // the pool hands back a value
    };
    co_await run_blocking(a.app().runtime(), std::move(write));

    Json reply = Json::object();
    reply["algorithm"] = pair.algorithm;
    reply["fingerprint"] = pair.fingerprint;
    reply["publicLine"] = pair.public_line;
    reply["privatePath"] = path;
    reply["publicPath"] = public_path;
    co_return reply;
}

// The folder the key dialog proposes; created only when a key is written there.
Json default_key_dir(Args&) {
    auto home = home_dir();
    return home ? utf8_lossy((*home / ".ssh").native()) : std::string(".ssh");
}

}  // namespace

void register_key_commands(CommandTable& t) {
    t.add_async("key_generate", key_generate);
    t.add_sync("default_key_dir", default_key_dir);
}

}  // namespace vrlq

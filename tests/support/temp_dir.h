#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vrlq::test {

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vrlq-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// This process's HOME, a fresh temporary directory: what starts here reads none of the machine's
// own start-up files or known_hosts. Made before a runtime starts its threads.
struct TemporaryHome {
    TempDir dir;
    TemporaryHome() { setenv("HOME", dir.path().c_str(), 1); }
};

}  // namespace vrlq::test

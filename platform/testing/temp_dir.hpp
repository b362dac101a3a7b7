#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes. For tests.

#include <filesystem>
#include <string>

namespace halvern::platform {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "halvern-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace halvern::platform

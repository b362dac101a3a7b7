#pragma once
// For tests: a fresh folder, removed with what it holds when the object
// goes. It is made new at a name drawn at random (mkdtemp): never a folder
// that exists, whoever made it first, and this user's alone (0700). A name
// a test makes up in a shared folder (its pid, a fixed word) is one any
// other user can read and take first, with a link inside to what the test
// would then write or run; so every scratch folder of a test is one of
// these, and what a test makes it makes inside.
//
// It lies in the temporary folder (TMPDIR; under CTest, the launcher's
// folder of the test's own, which no other user may enter), or in the
// folder a test names. A test that acts as another user makes the folders
// that user is to reach in `for_other_users()`, which such a user may pass
// through but not list or write, and opens its own folder as far as the
// test needs.

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace halvern::base::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "halvern-test")
        : TempDir(prefix, std::filesystem::temp_directory_path()) {}
    TempDir(const std::string& prefix, const std::filesystem::path& parent) {
        std::string name = (parent / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(name.data())) {
            throw std::runtime_error("no temporary folder made in " + parent.string() + ": " + std::strerror(errno));
        }
        path_ = name;
    }
    // The folder the launcher made for the folders of a test that acts as
    // another user (HALVERN_TEST_OTHERS_DIR); the temporary folder where the
    // test runs without the launcher.
    static std::filesystem::path for_other_users() {
        const char* others = ::getenv("HALVERN_TEST_OTHERS_DIR");
        return others && *others ? std::filesystem::path(others) : std::filesystem::temp_directory_path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace halvern::base::testing

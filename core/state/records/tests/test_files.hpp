#pragma once
// File helpers the record tests share: whole-file reads and writes, the
// machine's file system for a test to override in part, and one that runs
// a hook before each file it creates (to make the disk hang or throw).

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::records::testing {

using platform::read_text;
using platform::write_text;

// The machine's file system, for a test to override what it needs.
class ForwardingFiles : public platform::FileSystem {
public:
    platform::FileResult<std::string> read(const std::filesystem::path& p) override { return real().read(p); }
    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const std::filesystem::path& p,
                                                                         platform::CreateMode m) override {
        return real().create(p, m);
    }
    platform::FileResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
        return real().rename(a, b);
    }
    platform::FileResult<void> remove(const std::filesystem::path& p) override { return real().remove(p); }
    platform::FileResult<std::vector<platform::DirEntry>> list(const std::filesystem::path& d) override {
        return real().list(d);
    }
    platform::FileResult<platform::FileStatus> status(const std::filesystem::path& p) override {
        return real().status(p);
    }
    platform::FileResult<void> create_directories(const std::filesystem::path& p) override {
        return real().create_directories(p);
    }
    platform::FileResult<void> flush_folder(const std::filesystem::path& d) override { return real().flush_folder(d); }

protected:
    static platform::FileSystem& real() { return platform::real_files(); }
};

class HookedFiles final : public ForwardingFiles {
public:
    explicit HookedFiles(std::function<void()> before_create) : before_create_(std::move(before_create)) {}

    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const std::filesystem::path& p,
                                                                         platform::CreateMode m) override {
        before_create_();
        return real().create(p, m);
    }

private:
    std::function<void()> before_create_;
};

}  // namespace halvern::core::records::testing

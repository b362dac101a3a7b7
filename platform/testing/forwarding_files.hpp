#pragma once
// For tests and benchmarks that watch or interrupt file work on the real
// disk: a file system that hands every call to another (the machine's by
// default), so that a subclass overrides only the calls it looks at, and a
// written file that does the same.

#include <memory>
#include <span>

#include "platform/files.hpp"

namespace halvern::platform {

class ForwardingFile : public WritableFile {
public:
    explicit ForwardingFile(std::unique_ptr<WritableFile> inner) : inner_(std::move(inner)) {}
    FileResult<void> write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override { return inner_->write_some(bytes); }
    FileResult<void> flush() override { return inner_->flush(); }
    FileResult<void> close() override { return inner_->close(); }
    FileResult<void> set_mode(unsigned bits) override { return inner_->set_mode(bits); }

private:
    std::unique_ptr<WritableFile> inner_;
};

class ForwardingFiles : public FileSystem {
public:
    explicit ForwardingFiles(FileSystem& inner = real_files()) : inner_(inner) {}
    FileResult<std::string> read(const fs::path& p) override { return inner_.read(p); }
    FileResult<std::string> read_at_most(const fs::path& p, std::size_t limit) override {
        return inner_.read_at_most(p, limit);
    }
    FileResult<std::string> read_last(const fs::path& p, std::size_t count) override { return inner_.read_last(p, count); }
    FileResult<std::unique_ptr<OpenedRecord>> open_record(const fs::path& p) override { return inner_.open_record(p); }
    FileResult<void> hard_link(const fs::path& existing, const fs::path& link) override {
        return inner_.hard_link(existing, link);
    }
    FileResult<void> copy_file(const fs::path& from, const fs::path& to) override { return inner_.copy_file(from, to); }
    FileResult<std::unique_ptr<WritableFile>> create(const fs::path& p, CreateMode mode) override {
        return inner_.create(p, mode);
    }
    FileResult<void> rename(const fs::path& from, const fs::path& to) override { return inner_.rename(from, to); }
    FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
        return inner_.rename_no_replace(from, to);
    }
    FileResult<void> remove(const fs::path& p) override { return inner_.remove(p); }
    FileResult<void> remove_all(const fs::path& p) override { return inner_.remove_all(p); }
    FileResult<fs::path> canonical(const fs::path& p) override { return inner_.canonical(p); }
    FileResult<std::vector<DirEntry>> list(const fs::path& dir) override { return inner_.list(dir); }
    FileResult<FileStatus> status(const fs::path& p) override { return inner_.status(p); }
    FileResult<void> create_directories(const fs::path& p) override { return inner_.create_directories(p); }
    FileResult<void> set_mode(const fs::path& p, unsigned bits) override { return inner_.set_mode(p, bits); }
    FileResult<void> flush_folder(const fs::path& dir) override { return inner_.flush_folder(dir); }
    FileResult<std::unique_ptr<HeldFolder>> hold_folder(const fs::path& dir) override {
        return inner_.hold_folder(dir);
    }

private:
    FileSystem& inner_;
};

}  // namespace halvern::platform

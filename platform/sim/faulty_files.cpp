#include <algorithm>
#include <cerrno>

#include "platform/files.hpp"

namespace halvern::platform {

namespace {

bool matches(const std::string& part, const fs::path& path) {
    return part.empty() || path.string().find(part) != std::string::npos;
}

std::unexpected<FileError> injected(FileErrorKind kind, std::string message) {
    return std::unexpected(FileError{kind, base::Error(std::move(message))});
}

}  // namespace

class FaultyFiles::File final : public WritableFile {
public:
    File(FaultyFiles& owner, fs::path path, std::unique_ptr<WritableFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

    FileResult<void> write(std::span<const std::uint8_t> bytes) override {
        if (auto message = owner_.take_write(path_)) return injected(FileErrorKind::Other, *message);
        std::size_t fits = owner_.take_space(path_, bytes.size());
        if (fits < bytes.size()) {
            if (fits > 0) {
                if (auto r = inner_->write(bytes.first(fits)); !r) return r;
            }
            return std::unexpected(file_error_from_errno(ENOSPC));
        }
        return inner_->write(bytes);
    }
    FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
        if (auto message = owner_.take_write(path_)) return injected(FileErrorKind::Other, *message);
        std::size_t fits = owner_.take_space(path_, bytes.size());
        if (fits == 0 && !bytes.empty()) return std::unexpected(file_error_from_errno(ENOSPC));
        return inner_->write_some(bytes.first(fits));
    }
    FileResult<void> flush() override {
        if (auto message = owner_.take_flush(path_)) return injected(FileErrorKind::Other, *message);
        auto r = inner_->flush();
        if (r) owner_.note("flush " + path_.string());
        return r;
    }
    FileResult<void> close() override { return inner_->close(); }
    FileResult<void> set_mode(unsigned mode_bits) override { return inner_->set_mode(mode_bits); }

private:
    FaultyFiles& owner_;
    fs::path path_;
    std::unique_ptr<WritableFile> inner_;
};

class FaultyFiles::Folder final : public HeldFolder {
public:
    Folder(FaultyFiles& owner, std::unique_ptr<HeldFolder> inner) : owner_(owner), inner_(std::move(inner)) {}

    const fs::path& path() const override { return inner_->path(); }

    FileResult<std::unique_ptr<WritableFile>> create_new(const std::string& name) override {
        const fs::path full = path() / name;
        {
            std::lock_guard lock(owner_.mutex_);
            if (auto message = owner_.take(owner_.creates_, full)) return injected(FileErrorKind::Other, *message);
        }
        auto file = inner_->create_new(name);
        if (!file) return std::unexpected(file.error());
        return std::make_unique<File>(owner_, full, std::move(*file));
    }

    FileResult<void> rename(const std::string& from, const std::string& to) override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (auto message = owner_.take(owner_.renames_, path() / to)) {
                ++owner_.renames_refused_;
                return injected(FileErrorKind::Held, *message);
            }
        }
        auto r = inner_->rename(from, to);
        if (r) owner_.note("rename " + (path() / from).string() + " " + (path() / to).string());
        return r;
    }

    FileResult<void> remove(const std::string& name) override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (auto message = owner_.take(owner_.removes_, path() / name)) {
                return injected(FileErrorKind::Other, *message);
            }
        }
        return inner_->remove(name);
    }

    FileResult<void> flush() override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (auto message = owner_.take(owner_.folder_flushes_, path())) {
                return injected(FileErrorKind::Other, *message);
            }
        }
        auto r = inner_->flush();
        if (r) owner_.note("flush folder " + path().string());
        return r;
    }

private:
    FaultyFiles& owner_;
    std::unique_ptr<HeldFolder> inner_;
};

FileResult<std::unique_ptr<HeldFolder>> FaultyFiles::hold_folder(const fs::path& dir) {
    auto inner = inner_.hold_folder(dir);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<Folder>(*this, std::move(*inner));
}

void FaultyFiles::hold_rename(std::string path_part, int times) {
    std::lock_guard lock(mutex_);
    renames_.push_back({std::move(path_part), times, "the file is held by another program"});
}

void FaultyFiles::fail_flush(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    flushes_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::on_flush(std::string path_part, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    flush_hooks_.emplace_back(std::move(path_part), std::move(hook));
}

void FaultyFiles::fail_write(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    writes_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::fail_list(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    lists_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::fail_list_entry(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    list_entries_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::fail_create(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    creates_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::limit_space(std::string path_part, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    spaces_.push_back({std::move(path_part), bytes});
}

void FaultyFiles::fail_flush_folder(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    folder_flushes_.push_back({std::move(path_part), times, std::move(message)});
}

std::vector<std::string> FaultyFiles::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

void FaultyFiles::note(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
}

std::size_t FaultyFiles::take_space(const fs::path& path, std::size_t wanted) {
    std::lock_guard lock(mutex_);
    std::size_t fits = wanted;
    for (const auto& s : spaces_) {
        if (matches(s.path_part, path)) fits = static_cast<std::size_t>(std::min<std::uint64_t>(fits, s.left));
    }
    for (auto& s : spaces_) {
        if (matches(s.path_part, path)) s.left -= fits;
    }
    return fits;
}

int FaultyFiles::renames_refused() const {
    std::lock_guard lock(mutex_);
    return renames_refused_;
}

std::optional<std::string> FaultyFiles::take(std::vector<Fault>& faults, const fs::path& path) {
    for (auto& f : faults) {
        if (f.times > 0 && matches(f.path_part, path)) {
            --f.times;
            return f.message;
        }
    }
    return std::nullopt;
}

std::optional<std::string> FaultyFiles::take_write(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return take(writes_, path);
}

std::optional<std::string> FaultyFiles::take_flush(const fs::path& path) {
    std::vector<std::function<void()>> hooks;
    std::optional<std::string> message;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [part, hook] : flush_hooks_) {
            if (matches(part, path)) hooks.push_back(hook);
        }
        message = take(flushes_, path);
    }
    for (const auto& hook : hooks) hook();
    return message;
}

FileResult<std::unique_ptr<WritableFile>> FaultyFiles::create(const fs::path& path, CreateMode mode) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(creates_, path)) return injected(FileErrorKind::Other, *message);
    }
    auto inner = inner_.create(path, mode);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<File>(*this, path, std::move(*inner));
}

FileResult<void> FaultyFiles::rename(const fs::path& from, const fs::path& to) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(renames_, to)) {
            ++renames_refused_;
            return injected(FileErrorKind::Held, *message);
        }
    }
    auto r = inner_.rename(from, to);
    if (r) note("rename " + from.string() + " " + to.string());
    return r;
}

FileResult<void> FaultyFiles::rename_no_replace(const fs::path& from, const fs::path& to) {
    auto r = inner_.rename_no_replace(from, to);
    if (r) note("rename " + from.string() + " " + to.string());
    return r;
}

FileResult<void> FaultyFiles::flush_folder(const fs::path& dir) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(folder_flushes_, dir)) return injected(FileErrorKind::Other, *message);
    }
    auto r = inner_.flush_folder(dir);
    if (r) note("flush folder " + dir.string());
    return r;
}

void FaultyFiles::refuse_link_as_existing(std::string path_part, int times) {
    std::lock_guard lock(mutex_);
    links_existing_.push_back({std::move(path_part), times, "the name is taken"});
}

void FaultyFiles::fail_link(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    links_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::fail_copy(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    copies_.push_back({std::move(path_part), times, std::move(message)});
}

void FaultyFiles::fail_remove(std::string path_part, int times, std::string message) {
    std::lock_guard lock(mutex_);
    removes_.push_back({std::move(path_part), times, std::move(message)});
}

FileResult<void> FaultyFiles::hard_link(const fs::path& existing, const fs::path& link) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(links_existing_, link)) return injected(FileErrorKind::AlreadyExists, *message);
        if (auto message = take(links_, link)) return injected(FileErrorKind::Other, *message);
    }
    return inner_.hard_link(existing, link);
}

FileResult<void> FaultyFiles::copy_file(const fs::path& from, const fs::path& to) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(copies_, to)) return injected(FileErrorKind::Other, *message);
    }
    // Through this file system's own writes, so that the copy meets the same
    // faults (a full disk) and its flush shows in `operations()`.
    return FileSystem::copy_file(from, to);
}

FileResult<void> FaultyFiles::remove(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(removes_, path)) return injected(FileErrorKind::Other, *message);
    }
    return inner_.remove(path);
}

FileResult<void> FaultyFiles::remove_all(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(removes_, path)) return injected(FileErrorKind::Other, *message);
    }
    return inner_.remove_all(path);
}

FileResult<std::vector<DirEntry>> FaultyFiles::list(const fs::path& dir) {
    {
        std::lock_guard lock(mutex_);
        if (auto message = take(lists_, dir)) return injected(FileErrorKind::Other, *message);
    }
    auto entries = inner_.list(dir);
    if (entries) {
        std::lock_guard lock(mutex_);
        if (auto message = take(list_entries_, dir)) {
            entries->push_back(DirEntry{{}, {}, FileError{FileErrorKind::Other, base::Error(*message)}});
        }
    }
    return entries;
}

}  // namespace halvern::platform

#pragma once
// For tests of what a kill at any instant of a durable change leaves
// behind, without a timed kill: the machine's file system, but before its
// N-th change of a file (a file made, first written or flushed, a copy, a
// rename, a link, a removal, a mode, a folder made or flushed) the process
// is killed (SIGKILL; run it in a process of its own), or the disk is
// frozen there: that change and every one after it fail and change
// nothing, so the disk is left as a kill at that instant leaves it, and the
// test goes on in the same process to what the next start makes of it.
// Run with N from 1 up until a run ends before its N-th change: each run
// is the kill at the next step.

#include <signal.h>

#include <memory>
#include <span>

#include "platform/testing/forwarding_files.hpp"

namespace halvern::platform {

class KillingFiles final : public ForwardingFiles {
public:
    enum class AtTheChange { Kill, Freeze };

    explicit KillingFiles(int kill_at, AtTheChange at = AtTheChange::Kill, FileSystem& inner = real_files())
        : ForwardingFiles(inner), kill_at_(kill_at), at_(at) {}

    // Whether the change may run: false from the N-th on, when frozen.
    [[nodiscard]] bool before_change() {
        if (frozen_) return false;
        if (++changes_ < kill_at_) return true;
        if (at_ == AtTheChange::Kill) ::raise(SIGKILL);
        frozen_ = true;
        return false;
    }
    // Whether the N-th change was reached (and the disk frozen there).
    [[nodiscard]] bool reached() const { return frozen_; }

    FileResult<void> hard_link(const fs::path& existing, const fs::path& link) override {
        if (!before_change()) return refused();
        return ForwardingFiles::hard_link(existing, link);
    }
    FileResult<void> copy_file(const fs::path& from, const fs::path& to) override {
        if (!before_change()) return refused();
        return ForwardingFiles::copy_file(from, to);
    }
    FileResult<std::unique_ptr<WritableFile>> create(const fs::path& p, CreateMode mode) override {
        if (!before_change()) return refused();
        auto file = ForwardingFiles::create(p, mode);
        if (!file) return std::unexpected(file.error());
        return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, std::move(*file)));
    }
    FileResult<void> rename(const fs::path& from, const fs::path& to) override {
        if (!before_change()) return refused();
        return ForwardingFiles::rename(from, to);
    }
    FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
        if (!before_change()) return refused();
        return ForwardingFiles::rename_no_replace(from, to);
    }
    FileResult<void> remove(const fs::path& p) override {
        if (!before_change()) return refused();
        return ForwardingFiles::remove(p);
    }
    FileResult<void> create_directories(const fs::path& p) override {
        if (!before_change()) return refused();
        return ForwardingFiles::create_directories(p);
    }
    FileResult<void> set_mode(const fs::path& p, unsigned bits) override {
        if (!before_change()) return refused();
        return ForwardingFiles::set_mode(p, bits);
    }
    FileResult<void> flush_folder(const fs::path& dir) override {
        if (!before_change()) return refused();
        return ForwardingFiles::flush_folder(dir);
    }

private:
    static std::unexpected<FileError> refused() {
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("the disk stopped here, as at a kill")});
    }

    class File final : public ForwardingFile {
    public:
        File(KillingFiles& owner, std::unique_ptr<WritableFile> inner) : ForwardingFile(std::move(inner)), owner_(owner) {}
        // Only a file's first write counts: the later ones of the same copy
        // leave the same kind of state behind, only longer.
        FileResult<void> write(std::span<const std::uint8_t> bytes) override {
            if (!go_on(!wrote_)) return refused();
            wrote_ = true;
            return ForwardingFile::write(bytes);
        }
        FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
            if (!go_on(!wrote_)) return refused();
            wrote_ = true;
            return ForwardingFile::write_some(bytes);
        }
        FileResult<void> flush() override {
            if (!go_on(true)) return refused();
            return ForwardingFile::flush();
        }
        FileResult<void> set_mode(unsigned bits) override {
            if (!go_on(true)) return refused();
            return ForwardingFile::set_mode(bits);
        }

    private:
        bool go_on(bool counts) { return counts ? owner_.before_change() : !owner_.reached(); }
        KillingFiles& owner_;
        bool wrote_ = false;
    };
    int kill_at_;
    AtTheChange at_;
    int changes_ = 0;
    bool frozen_ = false;
};

}  // namespace halvern::platform

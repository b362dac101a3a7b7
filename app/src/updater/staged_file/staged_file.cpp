#include "app/src/updater/staged_file/staged_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <memory>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"

namespace halvern::app::staged_file {

namespace {

namespace fs = std::filesystem;

std::string io_text(int err) { return std::system_category().message(err); }

// One SHA-256 over whatever is fed.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> out{};
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Hashes what `read_at(offset, into)` gives from offset 0 up to its first
// empty read, through one 64 KiB buffer; the first failing read's error.
template <typename Error, typename ReadAt>
std::expected<FileDigest, Error> hash_reads(ReadAt read_at) {
    constexpr std::size_t kBlock = 65536;
    auto buffer = std::make_unique<char[]>(kBlock);
    Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        std::expected<std::size_t, Error> got = read_at(total, std::span<char>(buffer.get(), kBlock));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        sha.update(reinterpret_cast<const std::uint8_t*>(buffer.get()), *got);
        total += *got;
    }
    auto digest = sha.finish();
    return FileDigest{digest_hex(digest), total};
}

// Reads from the descriptor's position to its end; the errno of the first
// failing read.
std::expected<FileDigest, int> hash_descriptor(int fd) {
    return hash_reads<int>([fd](std::uint64_t, std::span<char> into) -> std::expected<std::size_t, int> {
        for (;;) {
            ssize_t got = ::read(fd, into.data(), into.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return std::unexpected(errno);
        }
    });
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

// Sends the partial staging through the removal on every way out, an
// exception included, unless the staging was handed to the caller.
class PartialStaging {
public:
    explicit PartialStaging(StagedFile& staged) : staged_(staged) {}
    PartialStaging(const PartialStaging&) = delete;
    PartialStaging& operator=(const PartialStaging&) = delete;
    ~PartialStaging() {
        if (armed_) remove_staged_file(std::move(staged_));
    }
    void keep() { armed_ = false; }

private:
    StagedFile& staged_;
    bool armed_ = true;
};

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OpenFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string digest_hex(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(64);
    for (std::uint8_t byte : digest) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

bool same_digest_text(std::string_view a, std::string_view b) { return base::iequals_ascii(a, b); }

std::expected<FileDigest, std::error_code> hash_open_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    OpenFile handle(fd);
    auto digest = hash_descriptor(fd);
    if (!digest) return std::unexpected(std::error_code(digest.error(), std::system_category()));
    return *digest;
}

std::expected<FileDigest, platform::FileError> hash_own_file(platform::FileSystem& files, const fs::path& path) {
    auto opened = files.open_record(path);
    if (!opened) return std::unexpected(opened.error());
    return hash_reads<platform::FileError>(
        [&](std::uint64_t at, std::span<char> into) { return (*opened)->read_into(at, into); });
}

std::expected<StagedFile, std::string> stage_file(const StageRequest& request) {
    const std::string label(request.label);
    auto name = base::uuid_v4();
    if (!name) {
        std::string text = fmt::format("{}: no random name for the staging directory: {}", label, name.error().display());
        HLOG_WARN(kTarget, text);
        return std::unexpected(std::move(text));
    }
    StagedFile staged;
    staged.label = request.label;
    staged.directory = request.base_directory / (std::string(request.directory_prefix) + *name);
    if (::mkdir(staged.directory.c_str(), 0700) != 0) {
        std::string text =
            fmt::format("{}: directory {} not created: {}", label, staged.directory.string(), io_text(errno));
        HLOG_WARN(kTarget, text);
        return std::unexpected(std::move(text));
    }
    HLOG_DEBUG(kTarget, label + ": staging directory created", {"dir", staged.directory.string()});
    staged.path = staged.directory / std::string(request.file_name);
    const std::string shown = staged.path.string();
    PartialStaging partial(staged);
    auto refuse = [&](std::string text) -> std::unexpected<std::string> {
        HLOG_WARN(kTarget, fmt::format("{} not staged: {}", label, text), {"path", shown});
        return std::unexpected(std::move(text));
    };

    int wfd = ::open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (wfd < 0) return refuse(fmt::format("create {}: {}", shown, io_text(errno)));
    staged.created = true;
    {
        OpenFile writer(wfd);  // closes the write descriptor on every path
        int err = 0;
        if (!write_all(wfd, request.contents, err)) {
            writer.close();
            return refuse(fmt::format("write {}: {}", shown, io_text(err)));
        }
        // Read-only for everyone before it is opened for the check, so no
        // writer of ours is left.
        if (::fchmod(wfd, 0400) != 0) return refuse(fmt::format("write {}: {}", shown, io_text(errno)));
        if (::close(writer.fd()) != 0) {
            int close_err = errno;
            (void)writer.release();
            return refuse(fmt::format("write {}: {}", shown, io_text(close_err)));
        }
        (void)writer.release();
    }
    HLOG_DEBUG(kTarget, label + ": written and closed; reopening read-only", {"path", shown},
               {"bytes", static_cast<std::uint64_t>(request.contents.size())});

    int rfd = ::open(staged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0) return refuse(fmt::format("reopen {} read-only: {}", shown, io_text(errno)));
    OpenFile reader(rfd);
    auto digest = hash_descriptor(rfd);
    if (!digest) {
        reader.close();
        return refuse(fmt::format("read back {}: {}", shown, io_text(digest.error())));
    }
    staged.handle = std::move(reader);
    if (!same_digest_text(digest->sha256, request.expected_sha256)) {
        return refuse(fmt::format("SHA-256 of the staged copy is {} ({} bytes), expected {}; {}", digest->sha256,
                                  digest->bytes, request.expected_sha256, request.refusal));
    }
    HLOG_DEBUG(kTarget, label + ": hash verified through the read-only handle, held until it is used", {"path", shown},
               {"sha256", digest->sha256}, {"bytes", digest->bytes});
    partial.keep();
    return staged;
}

void remove_staged_file(StagedFile staged) {
    const std::string label(staged.label);
    const std::string shown = staged.path.string();
    if (staged.handle.is_open()) {
        staged.handle.close();
        HLOG_DEBUG(kTarget, label + ": read-only handle closed", {"path", shown});
    }
    if (staged.created) {
        if (::unlink(staged.path.c_str()) == 0) {
            HLOG_DEBUG(kTarget, label + ": staged copy removed", {"path", shown});
        } else {
            HLOG_WARN(kTarget, fmt::format("{}: staged copy not removed: {}", label, io_text(errno)), {"path", shown});
        }
    } else {
        HLOG_DEBUG(kTarget, label + ": no copy of ours to remove (staging stopped before it was created)",
                   {"path", shown});
    }
    const std::string dir = staged.directory.string();
    if (::rmdir(staged.directory.c_str()) == 0) {
        HLOG_DEBUG(kTarget, label + ": staging directory removed", {"dir", dir});
    } else {
        HLOG_WARN(kTarget, fmt::format("{}: staging directory not removed: {}", label, io_text(errno)), {"dir", dir});
    }
}

}  // namespace halvern::app::staged_file

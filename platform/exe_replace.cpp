#include "platform/exe_replace.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/random.hpp"
#include "platform/durable.hpp"

namespace halvern::platform {

namespace {

constexpr std::size_t kTempLetters = 32;
constexpr const char* kTempSuffix = ".__temp__.exe";

std::string random_letters(std::size_t n) {
    std::string out(n, 'a');
    std::vector<std::uint8_t> bytes(n);
    (void)base::system_random().fill(bytes);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + bytes[i] % 26);
    return out;
}

FileResult<void> copy_from_descriptor(FileSystem& files, int fd, const fs::path& to) {
    auto file = files.create(to, CreateMode::Exclusive);
    if (!file) return std::unexpected(file.error());
    std::array<std::uint8_t, 64 * 1024> buf{};
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(file_error_from_errno(errno));
        }
        if (n == 0) break;
        if (auto w = (*file)->write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))); !w) return w;
        at += n;
    }
    // On the disk before the rename that makes it the program.
    if (auto f = (*file)->flush(); !f) return f;
    return (*file)->close();
}

}  // namespace

bool is_replacement_leftover(std::string_view name, const fs::path& image) {
    const std::string prefix = "." + image.stem().string() + ".";
    if (name.size() != prefix.size() + kTempLetters + std::string_view(kTempSuffix).size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
    const std::string_view letters = name.substr(prefix.size(), kTempLetters);
    return std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

FileResult<void> replace_exe_file(FileSystem& files, int source_fd, const fs::path& image, unsigned mode_bits) {
    const fs::path folder = image.parent_path();
    if (folder.empty()) return std::unexpected(FileError{FileErrorKind::Other, base::Error("path has no parent")});
    const fs::path tmp = folder / ("." + image.stem().string() + "." + random_letters(kTempLetters) + kTempSuffix);
    // Each failure names the file and step, so the swap's text says what the
    // disk refused.
    auto in_step = [](FileResult<void> done, std::string step) -> FileResult<void> {
        if (done) return done;
        return std::unexpected(FileError{done.error().kind, std::move(done.error().error).context(std::move(step))});
    };
    auto copied = in_step(copy_from_descriptor(files, source_fd, tmp), "write " + tmp.string());
    if (copied) copied = in_step(files.set_mode(tmp, mode_bits), "set the mode of " + tmp.string());
    if (copied) copied = in_step(files.rename(tmp, image), "rename " + tmp.string() + " to " + image.string());
    if (!copied) {
        (void)files.remove(tmp);
        return copied;
    }
    flush_folder_of(files, image);
    return {};
}

}  // namespace halvern::platform

#include "platform/exe_replace.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/random.hpp"
#include "platform/durable.hpp"

namespace halvern::platform {

namespace {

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

FileResult<void> replace_exe_file(FileSystem& files, int source_fd, const fs::path& image, unsigned mode_bits) {
    const fs::path folder = image.parent_path();
    if (folder.empty()) return std::unexpected(FileError{FileErrorKind::Other, base::Error("path has no parent")});
    const fs::path tmp = folder / ("." + image.stem().string() + "." + random_letters(32) + ".__temp__.exe");
    auto copied = copy_from_descriptor(files, source_fd, tmp);
    if (copied) copied = files.set_mode(tmp, mode_bits);
    if (copied) copied = files.rename(tmp, image);
    if (!copied) {
        (void)files.remove(tmp);
        return copied;
    }
    flush_folder_of(files, image);
    return {};
}

}  // namespace halvern::platform

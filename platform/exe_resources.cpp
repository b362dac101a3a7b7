#include "platform/exe_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/linux/errno_text.hpp"

namespace halvern::platform {

namespace {

constexpr std::uint32_t kRtManifest = 24;
constexpr std::uint32_t kHighBit = 0x8000'0000u;

using Failure = std::unexpected<std::string>;

// Bounded reads at an offset of the file, whatever holds it.
class Image {
public:
    using ReadAt = std::function<bool(std::uint64_t, std::size_t, std::string&)>;
    Image(std::uint64_t size, ReadAt read) : size_(size), read_(std::move(read)) {}

    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] bool bytes(std::uint64_t at, std::size_t n, std::string& out) const {
        if (at > size_ || n > size_ - at) return false;
        return read_(at, n, out);
    }
    [[nodiscard]] std::optional<std::uint32_t> u32(std::uint64_t at) const { return number(at, 4); }
    [[nodiscard]] std::optional<std::uint32_t> u16(std::uint64_t at) const { return number(at, 2); }

private:
    [[nodiscard]] std::optional<std::uint32_t> number(std::uint64_t at, std::size_t n) const {
        std::string b;
        if (!bytes(at, n, b)) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    std::uint64_t size_;
    ReadAt read_;
};

struct Section {
    std::uint32_t va = 0, virtual_size = 0, raw_size = 0, raw_at = 0;
};

struct Pe {
    std::uint32_t resource_rva = 0, resource_size = 0;
    std::vector<Section> sections;
};

std::expected<Pe, std::string> read_headers(const Image& img) {
    std::string mz;
    if (!img.bytes(0, 2, mz) || mz != "MZ") return Failure("no MZ header");
    auto pe_at = img.u32(0x3C);
    std::string sig;
    if (!pe_at || !img.bytes(*pe_at, 4, sig) || sig != std::string("PE\0\0", 4)) return Failure("no PE header");
    std::uint64_t coff = *pe_at + 4ull;
    auto count = img.u16(coff + 2);
    auto optional_size = img.u16(coff + 16);
    if (!count || !optional_size) return Failure("the file header is cut short");
    std::uint64_t opt = coff + 20;
    auto magic = img.u16(opt);
    if (!magic || (*magic != 0x10B && *magic != 0x20B)) return Failure("an unknown optional header");
    std::uint64_t dirs_count_at = opt + (*magic == 0x10B ? 92 : 108);
    std::uint64_t dirs_at = dirs_count_at + 4;
    auto dirs = img.u32(dirs_count_at);
    if (!dirs) return Failure("the optional header is cut short");
    Pe pe;
    if (*dirs > 2) {
        if (dirs_at + 3 * 8 > opt + *optional_size) return Failure("the data directories overrun the optional header");
        auto rva = img.u32(dirs_at + 16);
        auto size = img.u32(dirs_at + 20);
        if (!rva || !size) return Failure("the data directories are cut short");
        pe.resource_rva = *rva;
        pe.resource_size = *size;
    }
    std::uint64_t table = opt + *optional_size;
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::uint64_t at = table + 40ull * i;
        auto vs = img.u32(at + 8), va = img.u32(at + 12), rs = img.u32(at + 16), ra = img.u32(at + 20);
        if (!vs || !va || !rs || !ra) return Failure("the section table is cut short");
        pe.sections.push_back({*va, *vs, *rs, *ra});
    }
    return pe;
}

// The file offset of `n` bytes at `rva`, inside one section's raw data.
std::optional<std::uint64_t> file_offset(const Pe& pe, const Image& img, std::uint64_t rva, std::uint64_t n) {
    for (const auto& s : pe.sections) {
        if (rva < s.va) continue;
        std::uint64_t into = rva - s.va;
        if (into + n > s.raw_size) continue;
        std::uint64_t at = s.raw_at + into;
        if (at + n > img.size()) return std::nullopt;
        return at;
    }
    return std::nullopt;
}

struct Walk {
    const Pe& pe;
    const Image& img;
    std::uint64_t base = 0;  // the resource directory's file offset
    std::size_t entries = 0;
};

// The entry of `id` in the directory at `dir` (relative to the resource
// directory); the first entry of any id when `id` is none.
std::expected<std::optional<std::uint32_t>, std::string> find_entry(Walk& w, std::uint32_t dir,
                                                                   std::optional<std::uint32_t> id) {
    if (dir + 16ull > w.pe.resource_size) return Failure("a resource directory lies outside its section");
    auto named = w.img.u16(w.base + dir + 12), ids = w.img.u16(w.base + dir + 14);
    if (!named || !ids) return Failure("a resource directory is cut short");
    std::uint32_t total = *named + *ids;
    w.entries += total;
    if (w.entries > kResourceEntryCap) return Failure("the resource directory has too many entries");
    if (dir + 16ull + 8ull * total > w.pe.resource_size) return Failure("resource entries lie outside their section");
    for (std::uint32_t i = 0; i < total; ++i) {
        std::uint64_t at = w.base + dir + 16 + 8ull * i;
        auto name = w.img.u32(at), offset = w.img.u32(at + 4);
        if (!name || !offset) return Failure("a resource entry is cut short");
        if (id && ((*name & kHighBit) || *name != *id)) continue;
        return std::optional(*offset);
    }
    return std::optional<std::uint32_t>{};
}

std::expected<std::optional<std::string>, std::string> read_manifest(const Image& img) {
    auto pe = read_headers(img);
    if (!pe) return Failure(pe.error());
    if (pe->resource_rva == 0 || pe->resource_size == 0) return std::optional<std::string>{};
    auto base = file_offset(*pe, img, pe->resource_rva, pe->resource_size);
    if (!base) return Failure("the resource directory lies outside the file");
    Walk w{*pe, img, *base, 0};
    // Type, then name, then language: three levels, the last a data entry.
    std::optional<std::uint32_t> wanted[] = {kRtManifest, 1u, std::nullopt};
    std::uint32_t dir = 0;
    for (int level = 0; level < 3; ++level) {
        auto entry = find_entry(w, dir, wanted[level]);
        if (!entry) return Failure(entry.error());
        if (!*entry) return std::optional<std::string>{};
        bool subdirectory = (**entry & kHighBit) != 0;
        if (subdirectory != (level < 2)) return Failure("the resource directory is not three levels deep");
        dir = **entry & ~kHighBit;
    }
    if (dir + 16ull > pe->resource_size) return Failure("the manifest's entry lies outside its section");
    auto rva = img.u32(*base + dir), size = img.u32(*base + dir + 4);
    if (!rva || !size) return Failure("the manifest's entry is cut short");
    if (*size == 0) return std::optional<std::string>{};
    if (*size > kManifestCap) return Failure("the manifest is over 1 MiB");
    auto at = file_offset(*pe, img, *rva, *size);
    std::string bytes;
    if (!at || !img.bytes(*at, *size, bytes)) return Failure("the manifest lies outside the file");
    return std::optional(std::move(bytes));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> manifest_from_image(std::string_view image) {
    Image img(image.size(), [image](std::uint64_t at, std::size_t n, std::string& out) {
        out.assign(image.substr(at, n));
        return true;
    });
    return read_manifest(img);
}

std::expected<std::optional<std::string>, std::string> read_exe_manifest(const std::filesystem::path& exe) {
    int fd = ::open(exe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Failure(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Failure("not a regular file");
    }
    Image img(static_cast<std::uint64_t>(st.st_size), [fd](std::uint64_t at, std::size_t n, std::string& out) {
        out.resize(n);
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    });
    auto result = read_manifest(img);
    ::close(fd);
    return result;
}

}  // namespace halvern::platform

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/machine.hpp"

namespace halvern::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxSmbiosBytes = 1'048'576;

Reading<std::string> read_file(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("reading " + path.string() + " failed: " + ec.message());
    if (size > limit) {
        return std::unexpected(path.string() + " holds " + std::to_string(size) + " bytes: implausibly large");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("reading " + path.string() + " failed: it cannot be opened");
    std::string out(static_cast<std::size_t>(size), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::optional<std::string> file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
}

// A serial number runs to its first zero byte, as in a storage descriptor.
std::string up_to_zero(std::string s) {
    s.resize(std::min(s.size(), s.find('\0')));
    return s;
}

// The sysfs queries below never throw: a path that cannot be examined (a
// link loop, a denied folder) reads as absent, so the part gets a reason.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_directory_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::vector<fs::path> entries_quietly(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

class LinuxMachineFacts final : public MachineFacts {
public:
    explicit LinuxMachineFacts(fs::path root) : root_(std::move(root)) {}

    Reading<std::string> machine_guid() override { return read_file(root_ / "etc/machine-id", 4096); }

    Reading<std::vector<std::uint8_t>> smbios_table() override {
        auto dir = root_ / "sys/firmware/dmi/tables";
        auto ep = read_file(dir / "smbios_entry_point", 64);
        if (!ep) return std::unexpected(ep.error());
        auto table = read_file(dir / "DMI", kMaxSmbiosBytes);
        if (!table) return std::unexpected(table.error());
        auto bytes = [](const std::string& s) {
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        };
        return rsmb_from_entry_point(bytes(*ep), bytes(*table));
    }

    Reading<std::string> system_disk_serial() override {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) {
            return std::unexpected("the root folder cannot be examined: " +
                                   std::error_code(errno, std::system_category()).message());
        }
        auto dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        return serial_of_block(root_ / "sys/dev/block" / dev, dev, 0);
    }

private:
    // The disk behind a block device's sysfs folder: a partition's parent,
    // and for a mapped or assembled device the lowest of the devices under it.
    Reading<std::string> serial_of_block(const fs::path& link, const std::string& dev, int depth) {
        std::error_code ec;
        auto node = fs::canonical(link, ec);
        if (ec) return std::unexpected("the system files are on no block device (" + dev + ")");
        if (exists_quietly(node / "partition")) node = node.parent_path();
        if (depth < 4 && is_directory_quietly(node / "slaves")) {
            auto under = entries_quietly(node / "slaves");
            if (!under.empty()) return serial_of_block(under.front(), under.front().filename().string(), depth + 1);
        }
        for (const char* file : {"serial", "device/serial"}) {
            if (auto s = file_text(node / file)) return up_to_zero(std::move(*s));
        }
        // SCSI and SATA disks: the Unit Serial Number page.
        if (auto page = file_text(node / "device/vpd_pg80"); page && page->size() >= 4) {
            std::size_t len = (static_cast<unsigned char>((*page)[2]) << 8) | static_cast<unsigned char>((*page)[3]);
            return up_to_zero(page->substr(4, len));
        }
        return std::unexpected("the disk " + node.filename().string() + " reports no serial number");
    }

    fs::path root_;
};

}  // namespace

std::unique_ptr<MachineFacts> machine_facts_under(std::filesystem::path root) {
    return std::make_unique<LinuxMachineFacts>(std::move(root));
}

MachineFacts& system_machine_facts() {
    // Never destroyed: a blocking job may still ask while the process exits.
    static LinuxMachineFacts* facts = new LinuxMachineFacts("/");
    return *facts;
}

}  // namespace halvern::platform

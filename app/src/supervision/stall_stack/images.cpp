#include "app/src/supervision/stall_stack/images.hpp"

#include <link.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/src/supervision/stall_stack/near_call.hpp"
#include "platform/process.hpp"

namespace halvern::app::stall_stack {

namespace {

std::string own_exe_path() {
    auto exe = platform::this_program_path();
    return exe ? exe->string() : std::string();
}

int add_image(dl_phdr_info* info, std::size_t, void* out) {
    auto& images = *static_cast<ModuleNames*>(out);
    Image image;
    image.base = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        image.executable.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
    }
    if (image.executable.empty()) return 0;
    const char* name = info->dlpi_name;
    // The program itself comes first, with no name.
    image.name = sanitise_module_name(name && *name ? std::string_view(name) : std::string_view(own_exe_path()));
    images.push_back(std::move(image));
    return 0;
}

}  // namespace

std::string sanitise_module_name(std::string_view path) {
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    std::string out;
    for (char c : path) {
        if (out.size() == 64) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '-' || c == '.' || c == '_';
        out.push_back(keep ? c : '_');
    }
    return out.empty() ? "?" : out;
}

ModuleNames loaded_images() {
    ModuleNames images;
    ::dl_iterate_phdr(add_image, &images);
    return images;
}

std::optional<AddressText> describe_address(const ModuleNames& images, std::uintptr_t address) {
    for (const Image& image : images) {
        for (const ImageSegment& seg : image.executable) {
            if (address < seg.start || address >= seg.end) continue;
            AddressText text{fmt::format("{}+0x{:x}", image.name, address - image.base), false};
            if (address >= seg.start + 7) {
                std::array<std::uint8_t, 7> before{};
                std::memcpy(before.data(), reinterpret_cast<const void*>(address - 7), before.size());
                text.after_call = ends_in_near_call(before);
            }
            return text;
        }
    }
    return std::nullopt;
}

}  // namespace halvern::app::stall_stack

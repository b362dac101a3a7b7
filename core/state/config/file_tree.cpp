#include "core/state/config/file_tree.hpp"

namespace halvern::core {

platform::FileResult<void> remove_tree(platform::FileSystem& files, const std::filesystem::path& path) {
    auto st = files.status(path);
    if (!st) return std::unexpected(st.error());
    if (st->is_directory && !st->is_symlink) {
        auto entries = files.list(path);
        if (!entries) return std::unexpected(entries.error());
        for (const auto& e : *entries) {
            if (auto r = remove_tree(files, path / e.name); !r) return r;
        }
    }
    return files.remove(path);
}

platform::FileResult<void> copy_file(platform::FileSystem& files, const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    auto bytes = files.read(from);
    if (!bytes) return std::unexpected(bytes.error());
    auto out = files.create(to, platform::CreateMode::Truncate);
    if (!out) return std::unexpected(out.error());
    if (auto r = (*out)->write(*bytes); !r) return r;
    if (auto r = (*out)->flush(); !r) return r;
    return (*out)->close();
}

}  // namespace halvern::core

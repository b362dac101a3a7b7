#include "platform/autostart_entry.hpp"

#include <fmt/format.h>

#include <fstream>

namespace halvern::platform {

namespace {

// A desktop entry's Exec argument: quoted, with ", `, $ and \ escaped.
std::string quoted(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

class XdgAutostartEntry final : public AutostartEntry {
public:
    base::Result<void> write(const std::filesystem::path& program) override {
        auto file = autostart_entry_file();
        if (!file) return std::unexpected(file.error());
        std::error_code ec;
        std::filesystem::create_directories(file->parent_path(), ec);
        if (ec) return base::fail(fmt::format("create {}: {}", file->parent_path().string(), ec.message()));
        auto temp = *file;
        temp += ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << autostart_entry_text(program);
            out.flush();
            if (!out) return base::fail(fmt::format("write {}", temp.string()));
        }
        std::filesystem::rename(temp, *file, ec);
        if (ec) return base::fail(fmt::format("replace {}: {}", file->string(), ec.message()));
        return {};
    }
    base::Result<bool> remove() override {
        auto file = autostart_entry_file();
        if (!file) return std::unexpected(file.error());
        std::error_code ec;
        bool removed = std::filesystem::remove(*file, ec);
        if (ec) return base::fail(fmt::format("remove {}: {}", file->string(), ec.message()));
        return removed;
    }
};

}  // namespace

base::Result<std::filesystem::path> autostart_entry_file(const Environment& env) {
    std::filesystem::path config;
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        config = *xdg;
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return base::fail("the user's configuration folder is not known (neither XDG_CONFIG_HOME nor HOME)");
    }
    return config / "autostart" / "halvern.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    return fmt::format("[Desktop Entry]\nType=Application\nName=Halvern\nExec={} --autostart\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       quoted(program.string()));
}

AutostartEntry& linux_autostart_entry() {
    static XdgAutostartEntry entry;
    return entry;
}

}  // namespace halvern::platform

#include "platform/app_entry.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/durable.hpp"

namespace halvern::platform {

namespace fs = std::filesystem;

std::string desktop_entry_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

base::Result<fs::path> app_entry_file(const Environment& env, std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return base::fail(fmt::format("the identifier is no file name: {}", identifier));
    }
    fs::path data;
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        data = *xdg;
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        data = fs::path(*home) / ".local" / "share";
    } else {
        return base::fail("no data folder for the desktop entry (XDG_DATA_HOME and HOME are not set)");
    }
    return data / "applications" / (std::string(identifier) + ".desktop");
}

std::string app_entry_text(std::string_view name, const std::optional<fs::path>& icon) {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + desktop_entry_escaped(name) + "\n";
    if (icon) text += "Icon=" + desktop_entry_escaped(icon->string()) + "\n";
    text += "NoDisplay=true\n";
    return text;
}

base::Result<bool> ensure_app_entry(const Environment& env, std::string_view identifier, std::string_view name,
                                    const std::optional<fs::path>& icon) {
    auto file = app_entry_file(env, identifier);
    if (!file) return std::unexpected(file.error());
    std::string want = app_entry_text(name, icon);
    clear_on_first_read(real_files(), *file, RecordOwner{"halvern::platform::files", "app entry"});
    {
        std::ifstream in(*file, std::ios::binary);
        if (in) {
            std::stringstream have;
            have << in.rdbuf();
            if (have.str() == want) return false;
        }
    }
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return base::fail(base::Error(ec).context(fmt::format("create {}", file->parent_path().string())));
    ReplaceSeams seams;
    seams.who = "app entry";
    if (auto written = replace_record(real_files(), *file, want, seams); !written) {
        return base::fail(std::move(written.error().error));
    }
    return true;
}

}  // namespace halvern::platform

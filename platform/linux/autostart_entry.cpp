#include "platform/autostart_entry.hpp"

#include "platform/durable.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/app_entry.hpp"

namespace halvern::platform {

namespace {

using registry::KeyError;
using registry::KeyResult;
using registry::RawValue;

constexpr std::size_t kMostBytes = 64 * 1024;
constexpr std::string_view kMainGroup = "[Desktop Entry]";
constexpr std::string_view kHidden = "Hidden";
constexpr std::string_view kEnabled = "X-GNOME-Autostart-enabled";

KeyError other(std::string text) { return KeyError{false, std::move(text)}; }
KeyError missing(std::string text) { return KeyError{true, std::move(text)}; }
KeyError from_file(const FileError& e) { return KeyError{e.kind == FileErrorKind::NotFound, e.display()}; }

// One line of a desktop entry; `key` is set for a "Key=Value" line of the
// main group.
struct EntryLine {
    std::string raw;
    std::optional<std::string> key;
    std::string value;
};

// Blanks and tabs, and the carriage return of a CRLF line's end.
std::string_view trim_line_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::vector<EntryLine> parse_entry(std::string_view text) {
    std::vector<EntryLine> lines;
    bool in_main = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        EntryLine line{std::string(raw), std::nullopt, {}};
        std::string_view t = trim_line_blanks(raw);
        if (!t.empty() && t.front() == '[') {
            in_main = t == kMainGroup;
        } else if (in_main && !t.empty() && t.front() != '#') {
            if (auto eq = t.find('='); eq != std::string_view::npos) {
                line.key = std::string(trim_line_blanks(t.substr(0, eq)));
                line.value = std::string(trim_line_blanks(t.substr(eq + 1)));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::string> entry_value(const std::vector<EntryLine>& lines, std::string_view key) {
    for (const auto& line : lines) {
        if (line.key && *line.key == key) return line.value;
    }
    return std::nullopt;
}

bool is_mark(const EntryLine& line) { return line.key && (*line.key == kHidden || *line.key == kEnabled); }

// A desktop entry's string escapes: \s \n \t \r \\.
std::string undo_string_escapes(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        switch (v[++i]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            default:
                out.push_back('\\');
                out.push_back(v[i]);
        }
    }
    return out;
}

// Only plain names reach a file name.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

class FolderKey final : public registry::Key {
public:
    FolderKey(std::filesystem::path folder, AutostartKey which, FileSystem& files)
        : folder_(std::move(folder)), which_(which), files_(files) {}

    KeyResult<RawValue> read(std::string_view name) override {
        auto path = file_of(name);
        if (!path) return std::unexpected(path.error());
        auto text = read_entry(*path);
        if (!text) return std::unexpected(text.error());
        auto lines = parse_entry(*text);
        if (which_ == AutostartKey::run) {
            auto exec = entry_value(lines, "Exec");
            if (!exec) return std::unexpected(other(fmt::format("{} has no Exec line", path->string())));
            return registry::text_value(undo_string_escapes(*exec));
        }
        auto hidden = entry_value(lines, kHidden);
        auto enabled = entry_value(lines, kEnabled);
        if (hidden == "true" || enabled == "false") return switched(0x03);
        if (enabled == "true") return switched(0x02);
        if (enabled) return registry::text_value(*enabled);
        if (hidden && *hidden != "false") return registry::text_value(*hidden);
        return std::unexpected(missing("no switched-off mark in " + path->string()));
    }

    KeyResult<void> set(std::string_view name, const RawValue& value) override {
        if (which_ == AutostartKey::startup_approved) {
            return std::unexpected(other("Task Manager's record is only ever removed here"));
        }
        if (value.type != registry::kRegSz && value.type != registry::kRegExpandSz) {
            return std::unexpected(other("a desktop entry holds text values only, not " +
                                         registry::value_type_name(value.type)));
        }
        auto path = file_of(name);
        if (!path) return std::unexpected(path.error());
        std::string text = fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n", name,
                                       desktop_entry_escaped(registry::utf16le_text(value.bytes)));
        // The marks of the file it replaces stay.
        if (auto old = read_entry(*path)) {
            for (const auto& line : parse_entry(*old)) {
                if (is_mark(line)) text += line.raw + "\n";
            }
        }
        return replace(*path, text);
    }

    KeyResult<void> remove(std::string_view name) override {
        auto path = file_of(name);
        if (!path) return std::unexpected(path.error());
        if (which_ == AutostartKey::run) {
            auto st = files_.status(*path);
            if (!st) return std::unexpected(from_file(st.error()));
            if (!st->exists) return std::unexpected(missing("The system cannot find the file specified."));
            if (auto r = files_.remove(*path); !r) return std::unexpected(from_file(r.error()));
            if (auto r = files_.flush_folder(folder_); !r) return std::unexpected(from_file(r.error()));
            return {};
        }
        auto text = read_entry(*path);
        if (!text) return std::unexpected(text.error());
        std::string kept;
        bool any = false;
        for (const auto& line : parse_entry(*text)) {
            if (is_mark(line)) {
                any = true;
            } else {
                kept += line.raw + "\n";
            }
        }
        if (!any) return std::unexpected(missing("no switched-off mark in " + path->string()));
        return replace(*path, kept);
    }

private:
    KeyResult<std::filesystem::path> file_of(std::string_view name) const {
        if (!plain_name(name)) return std::unexpected(other(fmt::format("«{}» is not a name kept here", name)));
        return folder_ / (base::ascii_lower(name) + ".desktop");
    }

    static KeyResult<RawValue> switched(std::uint8_t first) {
        RawValue v{registry::kRegBinary, std::vector<std::uint8_t>(12, 0)};
        v.bytes[0] = first;
        return v;
    }

    KeyResult<std::string> read_entry(const std::filesystem::path& path) {
        clear_on_first_read(files_, path, RecordOwner{"halvern::platform::files", "autostart entry"});
        auto st = files_.status(path);
        if (!st) return std::unexpected(from_file(st.error()));
        if (!st->exists) return std::unexpected(missing("The system cannot find the file specified."));
        if (st->is_symlink || !st->is_regular) {
            return std::unexpected(other(fmt::format("{} is not a regular file", path.string())));
        }
        auto text = files_.read_at_most(path, kMostBytes + 1);
        if (!text) return std::unexpected(from_file(text.error()));
        if (text->size() > kMostBytes) return std::unexpected(other(fmt::format("{} is over 64 KiB", path.string())));
        if (!base::is_valid_utf8(*text)) return std::unexpected(other(fmt::format("{} is not UTF-8", path.string())));
        return std::move(*text);
    }

    // Replaces the file in one step, flushed with its folder.
    KeyResult<void> replace(const std::filesystem::path& path, std::string_view text) {
        ReplaceSeams seams;
        seams.who = "autostart entry";
        if (auto written = replace_record(files_, path, text, seams); !written) {
            return std::unexpected(other(written.error().display()));
        }
        return {};
    }

    std::filesystem::path folder_;
    AutostartKey which_;
    FileSystem& files_;
};

// A desktop entry's Exec argument in double quotes.
std::string exec_quoted(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

base::Result<std::filesystem::path> autostart_folder(const Environment& env) {
    std::filesystem::path config;
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        config = *xdg;
    } else if (auto home = env.get("HOME"); home && !home->empty()) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return base::fail("the user's configuration folder is not known (neither XDG_CONFIG_HOME nor HOME)");
    }
    return config / "autostart";
}

std::string autostart_command(std::string_view program) { return exec_quoted(program) + " --autostart"; }

KeyResult<std::unique_ptr<registry::Key>> open_autostart_key(const std::filesystem::path& folder, AutostartKey which,
                                                             bool create, bool* created, FileSystem& files) {
    auto st = files.status(folder);
    if (!st) return std::unexpected(from_file(st.error()));
    if (created) *created = false;
    if (!st->exists) {
        if (!create) return std::unexpected(missing("The system cannot find the file specified."));
        if (auto made = files.create_directories(folder); !made) return std::unexpected(from_file(made.error()));
        if (created) *created = true;
    } else if (!st->is_directory) {
        return std::unexpected(other(fmt::format("{} is not a folder", folder.string())));
    }
    return std::make_unique<FolderKey>(folder, which, files);
}

}  // namespace halvern::platform

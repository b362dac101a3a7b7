#include "app/src/helper/game_helper/log_mirror.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "game-helper/record/filetime.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::app::game_helper {

namespace {

std::optional<log::Level> level_word(std::string_view word) {
    if (word == "ERROR") return log::Level::Error;
    if (word == "WARN") return log::Level::Warn;
    if (word == "INFO") return log::Level::Info;
    if (word == "DEBUG") return log::Level::Debug;
    return std::nullopt;
}

void repeat_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == 24 && line[23] == 'Z') {
        auto rest = line.substr(25);
        auto second = rest.find(' ');
        if (second != std::string_view::npos) {
            if (auto level = level_word(rest.substr(0, second))) {
                auto message = i18n::trim_unicode_end(rest.substr(second + 1));
                HLOG(*level, kHelperTarget, fmt::format("{} {}", line.substr(0, 24), message));
                return;
            }
        }
    }
    HLOG(log::Level::Info, kHelperTarget, std::string(line));
}

// On a first read, the lines stamped at or after `since` by their first bytes.
bool stamped_since(std::string_view line, std::string_view since) {
    if (since.empty()) return true;
    if (line.size() < since.size()) return false;
    if (line.size() > since.size() && (static_cast<unsigned char>(line[since.size()]) & 0xC0) == 0x80) return false;
    return line.substr(0, since.size()) >= since;
}

void repeat_lines(std::string_view bytes, std::string_view since) {
    std::string text = i18n::utf8_lossy(bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (i18n::trim_unicode(line).empty() || !stamped_since(line, since)) continue;
        repeat_line(line);
    }
}

void note_recovery(MirroredLog& log) {
    if (!log.last_error) return;
    log.last_error.reset();
    HLOG_DEBUG(kTarget, "game helper: its log is read again", {"path", log.path.string()});
}

// One entry; the error text when a file could not be read.
std::optional<std::string> mirror(MirroredLog& log) {
    auto file = platform::UntrustedFile::open(log.path);
    if (!file) return file.error();
    if (!*file) {
        if (!log.position) {
            // Created later, it is mirrored from its start.
            log.position = 0;
            log.since.clear();
        }
        note_recovery(log);
        return std::nullopt;
    }
    std::uint64_t start = log.position.value_or(0);
    std::string buffer;
    if ((*file)->size() < start) {
        auto rotated = platform::UntrustedFile::open(log.rotated_path);
        if (rotated && *rotated && (*rotated)->size() > start) {
            auto rest = (*rotated)->read_at(start, kRotatedLogCap);
            if (!rest) return rest.error();
            buffer = std::move(*rest);
        }
        start = 0;
    }
    auto window = (*file)->read_at(start, static_cast<std::size_t>(std::min<std::uint64_t>(kLogReadWindow, (*file)->size() - start)));
    if (!window) return window.error();
    auto last_lf = window->rfind('\n');
    std::size_t taken = last_lf == std::string::npos ? 0 : last_lf + 1;
    // A line longer than the window would stop the file here for good:
    // a full window without a line feed is taken whole, as one line.
    if (taken == 0 && window->size() == kLogReadWindow) taken = window->size();
    buffer.append(*window, 0, taken);
    log.position = start + taken;
    std::string since = std::exchange(log.since, std::string());
    note_recovery(log);
    repeat_lines(buffer, since);
    return std::nullopt;
}

}  // namespace

std::vector<MirroredLog> helper_logs(const std::filesystem::path& install_dir, std::int64_t made_unix_ms) {
    std::string since = rec::format_filetime(rec::filetime_from_unix_ms(made_unix_ms - 120'000));
    auto entry = [&](const std::filesystem::path& folder, const char* name, const char* rotated) {
        MirroredLog log;
        log.path = folder / name;
        log.rotated_path = folder / rotated;
        log.since = since;
        return log;
    };
    return {entry(install_dir, "setup.log", "setup.1.log"), entry(install_dir, "helper.log", "helper.1.log"),
            entry(install_dir / "user", "helper.log", "helper.1.log")};
}

void read_helper_log(GameHelperHandle& handle) {
    std::lock_guard lock(handle.mirrored_logs.mutex);
    for (auto& log : handle.mirrored_logs.value) {
        auto error = mirror(log);
        if (!error) continue;
        if (log.last_error != error) {
            HLOG_DEBUG(kTarget, fmt::format("game helper: its log not read: {}", *error), {"path", log.path.string()});
        }
        log.last_error = std::move(error);
    }
}

}  // namespace halvern::app::game_helper

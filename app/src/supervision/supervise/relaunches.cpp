#include "app/src/supervision/supervise/relaunches.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/reader.hpp"
#include "base/time.hpp"
#include "platform/durable.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::app::supervise {

namespace {

bool parse_times(base::json::Reader& r, RelaunchTimes& out) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence of times");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    while (r.next_element(first)) {
        base::json::Value v;
        const auto c = r.peek_ws();
        if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.invalid_type("u64");
        if (!r.parse_number(v)) return false;
        if (!v.is_u64()) return r.fail("invalid value: not a time in whole milliseconds, expected u64");
        out.push_back(v.as_u64());
    }
    if (r.failed() || !r.end_array()) return false;
    r.leave();
    return true;
}

bool parse_object(base::json::Reader& r, RelaunchTimes& out) {
    if (r.peek_ws() != '{') return r.invalid_type("struct Relaunches");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool seen_at = false;
    std::string key;
    while (r.next_key(key, first)) {
        if (!r.parse_colon()) return false;
        if (key == "at") {
            if (seen_at) return r.fail("duplicate field `at`");
            seen_at = true;
            if (!parse_times(r, out)) return false;
        } else if (!r.parse_value(nullptr)) {
            return false;
        }
    }
    if (r.failed() || !r.end_object()) return false;
    r.leave();
    return true;
}

}  // namespace

std::expected<RelaunchTimes, std::string> parse_relaunches(std::string_view text) {
    base::json::Reader r(text);
    RelaunchTimes out;
    auto read = [&]() -> bool {
        if (r.peek_ws() != '[') return parse_object(r, out);
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        if (r.next_element(first)) {
            if (!parse_object(r, out)) return false;
            if (r.next_element(first)) return r.fail("invalid length: more than one record, expected one");
        }
        if (r.failed() || !r.end_array()) return false;
        r.leave();
        return true;
    };
    bool ok = read();
    ok = ok && r.finish();
    if (!ok) return std::unexpected(r.error().display());
    return out;
}

std::string relaunches_text(const RelaunchTimes& times) { return fmt::format("{{\"at\":[{}]}}", fmt::join(times, ",")); }

std::expected<RelaunchTimes, std::string> read_relaunches(const std::filesystem::path& path) {
    // What a write of the record that a crash cut short left beside it.
    platform::clear_on_first_read(platform::real_files(), path,
                                  platform::RecordOwner{"halvern_app_lib::supervise", "supervise"});
    auto file = platform::UntrustedFile::open(path);
    if (!file) {
        if (file.error() == platform::kNotRegularFile) return std::unexpected(std::string("not a file"));
        return std::unexpected(fmt::format("not read: {}", file.error()));
    }
    if (!*file) return RelaunchTimes{};
    auto over = [](std::uint64_t bytes) { return fmt::format("{} bytes, over {}", bytes, kRelaunchesMaxBytes); };
    if ((*file)->size() > kRelaunchesMaxBytes) return std::unexpected(over((*file)->size()));
    // One byte past the limit tells a file that grew since it was opened.
    auto text = (*file)->read_at(0, kRelaunchesMaxBytes + 1);
    if (!text) return std::unexpected(fmt::format("not read: {}", text.error()));
    if (text->size() > kRelaunchesMaxBytes) return std::unexpected(over(text->size()));
    auto times = parse_relaunches(*text);
    if (!times) return std::unexpected("garbled: " + times.error());
    return times;
}

base::Result<void> write_relaunches(const std::filesystem::path& path, const RelaunchTimes& times,
                                    platform::FileSystem& files) {
    if (auto written = platform::replace_record(files, path, relaunches_text(times)); !written) {
        return std::unexpected(std::move(written.error().error));
    }
    return {};
}

RelaunchTimes recent_relaunches(const RelaunchTimes& times, std::uint64_t now_ms) {
    RelaunchTimes kept;
    for (std::uint64_t t : times) {
        const std::uint64_t gap = t > now_ms ? t - now_ms : now_ms - t;
        if (gap <= kRelaunchWindowMs) kept.push_back(t);
    }
    return kept;
}

}  // namespace halvern::app::supervise

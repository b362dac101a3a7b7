#include "app/src/diagnostics/auto/limits_record.hpp"

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "core/state/config/data_dir.hpp"
#include "platform/durable.hpp"
#include "platform/files.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace json = base::json;

// The skipped counts as the reader takes them: an object of u32 counts, a
// name given twice refused like any repeated member.
struct SkippedCounts {
    std::map<std::string, std::uint32_t> counts;
};

struct MarkOnDisk {
    std::uint64_t at = 0;
    std::string trigger;
};

struct RecordOnDisk {
    std::uint32_t format = 0;
    std::vector<MarkOnDisk> sent;
    std::vector<std::uint64_t> attempts;
    SkippedCounts skipped;
};

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports

namespace halvern::base::json {

template <>
struct Decode<app::diagnostics::auto_reports::SkippedCounts> {
    using Counts = app::diagnostics::auto_reports::SkippedCounts;
    static bool from_stream(Reader& r, Counts& out) {
        if (r.peek_ws() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        r.eat();
        out.counts.clear();
        bool first = true;
        std::string key;
        while (r.next_key(key, first)) {
            if (out.counts.contains(key)) return r.fail(detail::duplicate_field_text(key));
            if (!r.parse_colon()) return false;
            std::uint32_t count = 0;
            if (!Decode<std::uint32_t>::from_stream(r, count)) return false;
            out.counts.emplace(key, count);
        }
        if (r.failed()) return false;
        r.leave();
        return r.end_object();
    }
    static bool from_value(const Value& v, Counts& out, JsonError& err) {
        if (!v.is_object()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a map"));
        out.counts.clear();
        for (const auto& [key, value] : v.as_object()) {
            std::uint32_t count = 0;
            if (out.counts.contains(key)) return detail::value_error(err, detail::duplicate_field_text(key));
            if (!Decode<std::uint32_t>::from_value(value, count, err)) return false;
            out.counts.emplace(key, count);
        }
        return true;
    }
};

}  // namespace halvern::base::json

namespace halvern::app::diagnostics::auto_reports {
namespace {

const json::Fields<MarkOnDisk>& json_fields(const MarkOnDisk*) {
    static const auto* fields = new json::Fields<MarkOnDisk>("struct Mark", {
        json::req<&MarkOnDisk::at>("at"),
        json::req<&MarkOnDisk::trigger>("trigger"),
    });
    return *fields;
}

const json::Fields<RecordOnDisk>& json_fields(const RecordOnDisk*) {
    static const auto* fields = new json::Fields<RecordOnDisk>("struct LimiterRecord", {
        json::opt<&RecordOnDisk::format>("format"),
        json::opt<&RecordOnDisk::sent>("sent"),
        json::opt<&RecordOnDisk::attempts>("attempts"),
        json::opt<&RecordOnDisk::skipped>("skipped"),
    });
    return *fields;
}

}  // namespace

base::Result<std::filesystem::path> limits_record_path() {
    auto dir = core::paths::data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / kLimitsFileName;
}

std::string encode_limits_record(const LimiterRecord& record) {
    json::Writer w;
    w.begin_object().member("format", record.format).key("sent").begin_array();
    for (const Mark& m : record.sent) w.begin_object().member("at", m.at).member("trigger", m.trigger).end_object();
    w.end_array().key("attempts").begin_array();
    for (std::uint64_t at : record.attempts) w.u64(at);
    w.end_array().key("skipped").begin_object();
    for (const auto& [name, count] : record.skipped) w.member(name, count);
    w.end_object().end_object();
    return w.take();
}

std::expected<LimiterRecord, std::string> decode_limits_record(std::string_view text) {
    auto read = json::from_str<RecordOnDisk>(text);
    if (!read) return std::unexpected(read.error().display());
    LimiterRecord record;
    record.format = read->format;
    record.attempts = std::move(read->attempts);
    record.skipped = std::move(read->skipped.counts);
    record.sent.reserve(read->sent.size());
    for (MarkOnDisk& m : read->sent) record.sent.push_back(Mark{std::move(m.trigger), m.at});
    return record;
}

std::string counts_text(const std::map<std::string, std::uint32_t>& counts) {
    std::string out = "{";
    for (const auto& [name, count] : counts) {
        if (out.size() > 1) out += ", ";
        json::append_string(out, name);
        out += fmt::format(": {}", count);
    }
    return out + "}";
}

std::expected<LimiterRecord, std::string> read_limits_record(platform::FileSystem& files,
                                                             const std::filesystem::path& path) {
    // One opening: its length and its bytes are the same file's.
    auto opened = files.open_record(path);
    if (!opened) {
        if (opened.error().kind == platform::FileErrorKind::NotFound) {
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: no limits' record yet; starting empty");
            return LimiterRecord{};
        }
        // What is not a regular file there (a folder, for one) is said so;
        // the look by name only chooses the words, nothing is read by it.
        if (opened.error().kind == platform::FileErrorKind::NotOwnFile) {
            if (auto st = files.status(path); st && st->exists && !st->is_regular) {
                return std::unexpected(std::string("not a file"));
            }
        }
        return std::unexpected(fmt::format("not read: {}", opened.error().display()));
    }
    const std::uint64_t size = (*opened)->status().size;
    if (size > kLimitsFileLimit) return std::unexpected(fmt::format("{} bytes, over {}", size, kLimitsFileLimit));
    // The file may have grown since its length was read: never more than
    // the limit and one byte is read.
    auto bytes = (*opened)->read(kLimitsFileLimit + 1);
    if (!bytes) return std::unexpected(fmt::format("not read: {}", bytes.error().display()));
    if (bytes->size() > kLimitsFileLimit) {
        return std::unexpected(fmt::format("{} bytes, over {}", bytes->size(), kLimitsFileLimit));
    }
    auto record = decode_limits_record(*bytes);
    if (!record) return std::unexpected(fmt::format("garbled: {}", record.error()));
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the limits' record read",
               {"sent", static_cast<std::uint64_t>(record->sent.size())},
               {"attempts", static_cast<std::uint64_t>(record->attempts.size())},
               {"skipped", counts_text(record->skipped)});
    return record;
}

std::expected<void, std::string> write_limits_file(platform::FileSystem& files, const std::filesystem::path& path,
                                                   const LimiterRecord& record) {
    // A write's own temporary name: two copies of the program at a
    // relaunch's hand-over may both write.
    if (auto written = platform::replace_record(files, path, encode_limits_record(record)); !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

}  // namespace halvern::app::diagnostics::auto_reports

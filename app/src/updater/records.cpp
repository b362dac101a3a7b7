#include "app/src/updater/records.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/updater/log_target.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "core/state/config/safe_writer.hpp"

namespace halvern::app::updater {

namespace json = base::json;

namespace {

// Every read-modify-write of state.json, from its read to its write.
std::mutex& update_state_lock() {
    static std::mutex lock;
    return lock;
}

enum class ReadFile { Missing, Read, Failed };

ReadFile read_whole(const fs::path& path, std::string& out, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec) {
            error = fmt::format("read {}: {}", path.string(), ec.message());
            return ReadFile::Failed;
        }
        return ReadFile::Missing;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = fmt::format("read {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
        return ReadFile::Failed;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = fmt::format("read {}: the read failed", path.string());
        return ReadFile::Failed;
    }
    out = std::move(buffer).str();
    return ReadFile::Read;
}

std::string parse_error(const fs::path& path, std::string_view why) { return fmt::format("parse {}: {}", path.string(), why); }

// The record's fields, each checked for its type.
struct FieldReader {
    const json::Value& object;
    std::string_view record;
    std::string error;

    const json::Value* get(std::string_view name, bool required) {
        const json::Value* v = object.find(name);
        if (!v && required && error.empty()) error = fmt::format("missing field `{}` in {}", name, record);
        return v;
    }
    std::string text(std::string_view name) {
        const json::Value* v = get(name, true);
        if (!v) return {};
        if (!v->is_string()) {
            if (error.empty()) error = fmt::format("`{}` of {} is not a string", name, record);
            return {};
        }
        return v->as_string();
    }
    std::uint64_t number(std::string_view name, std::uint64_t max) {
        const json::Value* v = get(name, true);
        if (!v) return 0;
        if (!v->is_u64() || v->as_u64() > max) {
            if (error.empty()) error = fmt::format("`{}` of {} is not an unsigned integer in range", name, record);
            return 0;
        }
        return v->as_u64();
    }
    bool flag(std::string_view name, bool absent) {
        const json::Value* v = get(name, false);
        if (!v) return absent;
        if (!v->is_bool()) {
            if (error.empty()) error = fmt::format("`{}` of {} is not a boolean", name, record);
            return absent;
        }
        return v->as_bool();
    }
};

std::expected<void, std::string> write_record(const fs::path& dir, const char* name, std::string_view bytes) {
    auto path = dir / name;
    auto began = std::chrono::steady_clock::now();
    auto written = core::config::write_file_replacing(path, bytes, core::Disk::system());
    auto took = std::chrono::steady_clock::now() - began;
    if (took >= std::chrono::seconds(1)) {
        HLOG_WARN(kUpdaterTarget, "updates: slow write (the disk stalled?)", {"file", name},
                  {"took_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())});
    } else {
        HLOG_DEBUG(kUpdaterTarget, "updates: file written", {"file", name});
    }
    if (!written) return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().display()));
    return {};
}

UpdateState load_for_change(const fs::path& dir) {
    auto state = read_update_state(dir);
    if (state) return std::move(*state);
    HLOG_WARN(kTaskTarget, fmt::format("update: {}; starting state.json over", state.error()));
    return {};
}

}  // namespace

std::uint64_t wall_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<UpdateState, std::string> read_update_state(const fs::path& dir) {
    auto path = dir / kStateFile;
    std::string bytes;
    std::string error;
    switch (read_whole(path, bytes, error)) {
        case ReadFile::Missing: return UpdateState{};
        case ReadFile::Failed: return std::unexpected(error);
        case ReadFile::Read: break;
    }
    auto value = json::parse(bytes);
    if (!value) return std::unexpected(parse_error(path, value.error().display()));
    if (!value->is_object()) return std::unexpected(parse_error(path, "struct UpdateState is not an object"));
    UpdateState state;
    if (const json::Value* a = value->find("attempt"); a && !a->is_null()) {
        if (!a->is_object()) return std::unexpected(parse_error(path, "struct Attempt is not an object"));
        FieldReader r{*a, "struct Attempt", {}};
        Attempt attempt{r.text("from"), r.text("to"), r.text("exe"), r.text("backup"),
                        r.text("backup_sha256"), r.text("new_sha256"), r.number("started_at_ms", UINT64_MAX)};
        if (!r.error.empty()) return std::unexpected(parse_error(path, r.error));
        state.attempt = std::move(attempt);
    }
    if (const json::Value* f = value->find("failures"); f && !f->is_null()) {
        if (!f->is_object()) return std::unexpected(parse_error(path, "`failures` of struct UpdateState is not an object"));
        for (const auto& [version, entry] : f->as_object()) {
            if (!entry.is_object()) return std::unexpected(parse_error(path, "struct Failure is not an object"));
            FieldReader r{entry, "struct Failure", {}};
            Failure failure;
            failure.strikes = static_cast<std::uint32_t>(r.number("strikes", UINT32_MAX));
            failure.last_at_ms = r.number("last_at_ms", UINT64_MAX);
            failure.reason = r.text("reason");
            failure.unverified = r.flag("unverified", false);
            if (!r.error.empty()) return std::unexpected(parse_error(path, r.error));
            state.failures[version] = std::move(failure);  // a key given twice keeps its last value
        }
    }
    return state;
}

std::string serialize_update_state(const UpdateState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (state.attempt) {
        const Attempt& a = *state.attempt;
        out["attempt"] = nlohmann::ordered_json{{"from", a.from},         {"to", a.to},
                                                {"exe", a.exe},           {"backup", a.backup},
                                                {"backup_sha256", a.backup_sha256}, {"new_sha256", a.new_sha256},
                                                {"started_at_ms", a.started_at_ms}};
    }
    if (!state.failures.empty()) {
        nlohmann::ordered_json failures = nlohmann::ordered_json::object();
        for (const auto& [version, f] : state.failures) {
            failures[version] = nlohmann::ordered_json{
                {"strikes", f.strikes}, {"last_at_ms", f.last_at_ms}, {"reason", f.reason}, {"unverified", f.unverified}};
        }
        out["failures"] = std::move(failures);
    }
    if (out.empty()) return "{}";
    return out.dump(2);
}

std::expected<void, std::string> write_update_state(const fs::path& dir, const UpdateState& state) {
    return write_record(dir, kStateFile, serialize_update_state(state));
}

std::expected<void, std::string> forget_failed_version(const fs::path& dir, std::string_view version) {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_for_change(dir);
    if (auto found = state.failures.find(std::string(version)); found != state.failures.end()) {
        HLOG_INFO(kTaskTarget, "updates: the owner retries a version that failed; its record is cleared",
                  {"version", version}, {"strikes", found->second.strikes}, {"reason", found->second.reason});
        state.failures.erase(found);
    }
    return write_update_state(dir, state);
}

std::expected<void, std::string> record_update_failure(const fs::path& dir, std::string_view version,
                                                       std::string_view reason, std::uint64_t now_ms) {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_for_change(dir);
    Failure& f = state.failures[std::string(version)];
    f.strikes += 1;
    f.last_at_ms = now_ms;
    f.reason = std::string(reason);
    f.unverified = false;
    HLOG_INFO(kTaskTarget, "updates: failure recorded", {"version", version}, {"strikes", f.strikes}, {"reason", reason});
    return write_update_state(dir, state);
}

std::string last_check_text(const LastCheck& last) {
    return fmt::format("LastCheck {{ at_ms: {}, version: \"{}\", up_to_date: {}, latest: {} }}", last.at_ms, last.version,
                       last.up_to_date, last.latest ? fmt::format("Some(\"{}\")", *last.latest) : std::string("None"));
}

std::expected<std::optional<LastCheck>, std::string> read_last_check(const fs::path& dir) {
    auto path = dir / kCheckFile;
    std::string bytes;
    std::string error;
    switch (read_whole(path, bytes, error)) {
        case ReadFile::Missing: return std::optional<LastCheck>{};
        case ReadFile::Failed: return std::unexpected(error);
        case ReadFile::Read: break;
    }
    auto value = json::parse(bytes);
    if (!value) return std::unexpected(parse_error(path, value.error().display()));
    if (!value->is_object()) return std::unexpected(parse_error(path, "struct LastCheck is not an object"));
    FieldReader r{*value, "struct LastCheck", {}};
    LastCheck last;
    last.at_ms = r.number("at_ms", UINT64_MAX);
    last.version = r.text("version");
    last.up_to_date = r.flag("up_to_date", false);
    if (const json::Value* l = value->find("latest"); l && !l->is_null()) {
        if (!l->is_string()) return std::unexpected(parse_error(path, "`latest` of struct LastCheck is not a string"));
        last.latest = l->as_string();
    }
    if (!r.error.empty()) return std::unexpected(parse_error(path, r.error));
    if (!value->find("up_to_date")) return std::unexpected(parse_error(path, "missing field `up_to_date` in struct LastCheck"));
    return std::optional<LastCheck>(std::move(last));
}

std::expected<void, std::string> write_last_check(const fs::path& dir, const LastCheck& last) {
    nlohmann::ordered_json out{{"at_ms", last.at_ms}, {"version", last.version}, {"up_to_date", last.up_to_date}};
    out["latest"] = last.latest ? nlohmann::ordered_json(*last.latest) : nlohmann::ordered_json(nullptr);
    return write_record(dir, kCheckFile, out.dump(2));
}

}  // namespace halvern::app::updater

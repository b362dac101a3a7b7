#pragma once
// The content of `run_state.json`: who this process is, its last sign of
// life and, once known, how it ended. One compact JSON object, keys in a
// fixed order, absent keys left out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode.hpp"
#include "core/state/records/exit_kind.hpp"

namespace halvern::core::run_state {

struct ExitMark {
    ExitKind kind = ExitKind::Unknown;
    std::uint64_t at = 0;
    friend bool operator==(const ExitMark&, const ExitMark&) = default;
};

struct PanicMark {
    std::string place_hash;  // 16 lower-case hex digits
    std::string thread;
    std::uint64_t uptime_s = 0;  // at most a year
    friend bool operator==(const PanicMark&, const PanicMark&) = default;
};

struct Record {
    std::uint32_t v = 1;
    std::string boot_id;
    std::uint32_t pid = 0;
    std::optional<std::string> version;
    std::uint64_t started_at = 0;
    std::uint64_t alive_at = 0;
    std::optional<ExitMark> exit;
    std::optional<PanicMark> panic;
    friend bool operator==(const Record&, const Record&) = default;
};

const base::json::Fields<Record>& json_fields(const Record*);

// The file's text.
[[nodiscard]] std::string record_json(const Record& record);
[[nodiscard]] std::expected<Record, base::json::JsonError> read_record(std::string_view text);

}  // namespace halvern::core::run_state

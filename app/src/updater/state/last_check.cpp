/*
 * Reads, writes and prints the record of the last update check. Reading and writing go through the
 * shared updates-file helpers, with the field table driving the strict decoder and a callback
 * building the text. The two text functions serve log fields, the optional one wrapping the plain
 * one.
 */
#include "app/src/updater/state/last_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/updater/state/record_json.hpp"
#include "base/quote.hpp"

namespace halvern::app::updater {

namespace json = base::json;

const json::Fields<LastCheck>& json_fields(const LastCheck*) {
    // The order here is also that of the array form: [1, "v", "w", false] reads as at_ms, version,
    // latest, up_to_date.
    static const auto* fields = new json::Fields<LastCheck>(
        "struct LastCheck", {json::req<&LastCheck::at_ms>("at_ms"), json::req<&LastCheck::version>("version"),
                             json::opt<&LastCheck::latest>("latest"), json::req<&LastCheck::up_to_date>("up_to_date")});
    return *fields;
}

std::string last_check_text(const LastCheck& last) {
    // Doubled braces print as single ones.
    return fmt::format("LastCheck {{ at_ms: {}, version: {}, latest: {}, up_to_date: {} }}", last.at_ms,
                       base::quoted(last.version),
                       last.latest ? fmt::format("Some({})", base::quoted(*last.latest)) : std::string("None"),
                       last.up_to_date);
}

std::string last_check_text(const std::optional<LastCheck>& last) {
    return last ? fmt::format("Some({})", last_check_text(*last)) : std::string("None");
}

std::expected<std::optional<LastCheck>, std::string> read_last_check(const fs::path& dir, UpdatesIo io) {
    return read_updates_file<LastCheck>(dir, kCheckFile, io);
}

std::expected<void, std::string> write_last_check(const fs::path& dir, const LastCheck& last, UpdatesIo io) {
    return write_updates_file(
        dir, kCheckFile,
        [&] {
            nlohmann::ordered_json out{{"at_ms", last.at_ms}, {"version", last.version}};
            // Left out when absent, unlike the null times of health.json. The ordered object keeps
            // insertion order, so latest must be added between version and up_to_date.
            if (last.latest) out["latest"] = *last.latest;
            out["up_to_date"] = last.up_to_date;
            return dump_record(out);
        },
        io);
}

}  // namespace halvern::app::updater

/*
 * Reads and writes the health record as strict JSON through the shared updates-file helpers. A
 * read turns the helper's nested result into one of three outcomes, and a write gives the helper a
 * callback that builds the text. Neither function takes the lock itself, so a caller that reads,
 * changes and writes must hold it throughout.
 */
#include "app/src/updater/state/health.hpp"

#include <nlohmann/json.hpp>

#include "app/src/updater/state/record_json.hpp"

namespace halvern::app::updater {

namespace json = base::json;

const json::Fields<Health>& json_fields(const Health*) {
    // Built once on first use and never deleted, so a read during program exit still finds the
    // table.
    static const auto* fields = new json::Fields<Health>(
        "struct Health", {json::req<&Health::version>("version"), json::req<&Health::pid>("pid"),
                          json::opt<&Health::healthy_at_ms>("healthy_at_ms"),
                          json::opt<&Health::beat_at_ms>("beat_at_ms"), json::opt<&Health::quit_at_ms>("quit_at_ms")});
    return *fields;
}

std::mutex& health_lock() {
    static std::mutex lock;
    return lock;
}

HealthRead read_health(const fs::path& dir, UpdatesIo io) {
    auto read = read_updates_file<Health>(dir, kHealthFile, io);
    // The outer level is a failed read or parse, the inner one an absent file.
    if (!read) return HealthUnreadable{std::move(read.error())};
    if (!*read) return HealthMissing{};
    return std::move(**read);
}

std::expected<void, std::string> write_health(const fs::path& dir, const Health& h, UpdatesIo io) {
    // An absent time is written as null, not left out; the reader takes either as none.
    auto time = [](const std::optional<std::uint64_t>& t) { return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr); };
    return write_updates_file(
        dir, kHealthFile,
        [&] {
            return dump_record(nlohmann::ordered_json{{"version", h.version},
                                                      {"pid", h.pid},
                                                      {"healthy_at_ms", time(h.healthy_at_ms)},
                                                      {"beat_at_ms", time(h.beat_at_ms)},
                                                      {"quit_at_ms", time(h.quit_at_ms)}});
        },
        io);
}

}  // namespace halvern::app::updater

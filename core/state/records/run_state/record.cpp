/*
 * Holds both directions of the record's JSON. Reading goes through one field table per struct,
 * picked by the type of a pointer argument that is never looked at; writing is spelled out by hand
 * in record_json. Neither is derived from the other, so a new field or a renamed key has to be
 * changed in both.
 */
#include "core/state/records/run_state/record.hpp"

#include "base/json/writer.hpp"

namespace halvern::core::run_state {

namespace json = base::json;

const json::Fields<ExitMark>& json_fields(const ExitMark*) {
    // The tables here are never destroyed: detached threads read them while the
    // process exits.

    static const auto* f = new json::Fields<ExitMark>("struct ExitMark",
                                          {json::req<&ExitMark::kind>("kind"), json::req<&ExitMark::at>("at")});
    return *f;
}

const json::Fields<PanicMark>& json_fields(const PanicMark*) {

    static const auto* f = new json::Fields<PanicMark>("struct PanicMark", {json::req<&PanicMark::place_hash>("place_hash"),
                                                                json::req<&PanicMark::thread>("thread"),
                                                                json::req<&PanicMark::uptime_s>("uptime_s")});
    return *f;
}

const json::Fields<Record>& json_fields(const Record*) {

    // pid is optional here although record_json writes it every time, so text without it is still
    // accepted. The value of v is read but not compared with anything here.
    static const auto* f = new json::Fields<Record>(
        "struct RunStateRecord",
        {json::req<&Record::v>("v"), json::req<&Record::boot_id>("boot_id"), json::opt<&Record::pid>("pid"),
         json::opt<&Record::version>("version"), json::req<&Record::started_at>("started_at"),
         json::req<&Record::alive_at>("alive_at"), json::opt<&Record::exit>("exit"),
         json::opt<&Record::panic>("panic")});
    return *f;
}

// With v 1, boot_id "b", pid 7, started_at 10, alive_at 20 and nothing else set, the text is
// {"v":1,"boot_id":"b","pid":7,"started_at":10,"alive_at":20}.
std::string record_json(const Record& r) {
    json::Writer w;
    w.begin_object();
    w.member("v", r.v);
    w.member("boot_id", r.boot_id);
    w.member("pid", r.pid);
    if (r.version) w.member("version", *r.version);
    w.member("started_at", r.started_at);
    w.member("alive_at", r.alive_at);
    // exit and panic are tested apart, so a record may carry both, one or neither.
    if (r.exit) {
        w.key("exit").begin_object();
        w.member("kind", exit_kind_text(r.exit->kind));
        w.member("at", r.exit->at);
        w.end_object();
    }
    if (r.panic) {
        w.key("panic").begin_object();
        w.member("place_hash", r.panic->place_hash);
        w.member("thread", r.panic->thread);
        w.member("uptime_s", r.panic->uptime_s);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::expected<Record, json::JsonError> read_record(std::string_view text) { return json::from_str<Record>(text); }

}  // namespace halvern::core::run_state

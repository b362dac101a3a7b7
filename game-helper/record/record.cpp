/*
 * Turns the helper's record and state structs into JSON files and back. Reading goes from capped
 * bytes through the field tables to a struct, then tests the format number and, for a record, its
 * field rules; writing serializes the whole struct and replaces the file with it. The key names
 * stand both in the field tables and in the serializers, so a field added or renamed must change
 * in both. Failures come back as text, and a read that finds nothing gives an empty optional
 * instead of an error.
 */
#include "game-helper/record/record.hpp"

#include <fmt/format.h>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "game-helper/record/checks.hpp"
#include "platform/durable.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::game_helper {

namespace json = base::json;

namespace {

// The helper's and the app's reads of the records share one owner's lines.
constexpr platform::RecordOwner kRecordOwner{"halvern::platform::files", "game helper"};

}  // namespace

// The pointer parameter only selects the overload and is never read. The table is built on the
// first call and never freed, so it stays usable while other statics are being destroyed at exit.
const json::EnumTable<RunLevel>& json_enum(const RunLevel*) {
    static const auto* table = new json::EnumTable<RunLevel>({{"highest", RunLevel::Highest}, {"lua", RunLevel::Lua}});
    return *table;
}

// These names serve both the reader and the writer of state.json, so changing one changes the
// file's format, and a new state needs its entry here.
const json::EnumTable<HelperState>& json_enum(const HelperState*) {
    static const auto* table = new json::EnumTable<HelperState>({
        {"idle", HelperState::Idle},
        {"waiting", HelperState::Waiting},
        {"launching", HelperState::Launching},
        {"running", HelperState::Running},
        {"gave_up", HelperState::GaveUp},
        {"needs_setup", HelperState::NeedsSetup},
    });
    return *table;
}

// The two fields marked `opt` are the ones the serializer writes as null when they hold no value.
const json::Fields<Record>& json_fields(const Record*) {
    static const auto* fields = new json::Fields<Record>("struct Record", {
        json::req<&Record::format>("format"),
        json::req<&Record::helper_sha256>("helper_sha256"),
        json::req<&Record::sid>("sid"),
        json::req<&Record::launch_exe>("launch_exe"),
        json::req<&Record::window_exe>("window_exe"),
        json::req<&Record::window_class>("window_class"),
        json::req<&Record::run_level>("run_level"),
        json::req<&Record::run_level_why>("run_level_why"),
        json::req<&Record::written_ms>("written_ms"),
        json::opt<&Record::task_priority>("task_priority"),
        json::opt<&Record::helper_revision>("helper_revision"),
    });
    return *fields;
}

// `launch_pending` is optional only for the reader: the serializer writes its value every time,
// without a null case.
const json::Fields<StateFile>& json_fields(const StateFile*) {
    static const auto* fields = new json::Fields<StateFile>("struct StateFile", {
        json::req<&StateFile::format>("format"),
        json::req<&StateFile::state>("state"),
        json::req<&StateFile::reason>("reason"),
        json::req<&StateFile::since_ms>("since_ms"),
        json::req<&StateFile::updated_ms>("updated_ms"),
        json::req<&StateFile::pid>("pid"),
        json::req<&StateFile::elevated>("elevated"),
        json::req<&StateFile::launches>("launches"),
        json::req<&StateFile::failed_starts>("failed_starts"),
        json::req<&StateFile::focus_set_foreground>("focus_set_foreground"),
        json::req<&StateFile::focus_uia>("focus_uia"),
        json::req<&StateFile::focus_refused>("focus_refused"),
        json::opt<&StateFile::launch_pending>("launch_pending"),
        json::opt<&StateFile::failed_launch_since_ms>("failed_launch_since_ms"),
    });
    return *fields;
}

// The null pointer is just the tag that picks the RunLevel table; nothing dereferences it.
std::string_view run_level_text(RunLevel level) { return json_enum(static_cast<const RunLevel*>(nullptr)).name_of(level); }

std::string_view helper_state_text(HelperState state) {
    return json_enum(static_cast<const HelperState*>(nullptr)).name_of(state);
}

// The steps run from general to particular: decode, format, field rules. The format is compared
// only after the whole struct has decoded, so a file that does not decode is reported as
// unreadable whatever format number it carries.
std::expected<Record, std::string> parse_record(std::string_view bytes) {
    auto record = json::from_str<Record>(base::utf8_lossy(bytes));
    if (!record) return std::unexpected(fmt::format("record.json unreadable: {}", record.error().display()));
    if (record->format != kRecordFormat) {
        return std::unexpected(fmt::format("record.json has format {}, this build reads {}", record->format, kRecordFormat));
    }
    // The text of the failed check is passed on as it is, without the file's name in front.
    if (auto failed = check_record(*record)) return std::unexpected(std::move(*failed));
    return std::move(*record);
}

// Unlike a record, a state gets no check of its values beyond the format number, so a caller must
// not take `reason` or the times as verified.
std::expected<StateFile, std::string> parse_state_file(std::string_view bytes) {
    auto state = json::from_str<StateFile>(base::utf8_lossy(bytes));
    if (!state) return std::unexpected(fmt::format("state.json unreadable: {}", state.error().display()));
    if (state->format != kStateFormat) return std::unexpected(fmt::format("state.json has format {}", state->format));
    return std::move(*state);
}

// There are three outcomes to tell apart: an error text, an empty optional when the read yields no
// content object, and a record that has passed every check in parse_record.
std::expected<std::optional<Record>, std::string> read_record(const std::filesystem::path& folder) {
    platform::clear_on_first_read(platform::real_files(), folder / "record.json", kRecordOwner);
    auto bytes = platform::read_untrusted_file(folder / "record.json", kRecordFileCap);
    if (!bytes) return std::unexpected(fmt::format("{} not read: {}", "record.json", bytes.error()));
    // The outer test above was for a failed read; this one is for a read that succeeded with
    // nothing to give. Content that is present but empty still goes on to the parser.
    if (!*bytes) return std::optional<Record>{};
    auto record = parse_record(**bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<Record>(std::move(*record));
}

// Takes the path of the file itself, whereas read_record and both writers take the folder. The
// read error is passed on without a file name, so a caller who wants one must add it.
std::expected<std::optional<StateFile>, std::string> read_state_file(const std::filesystem::path& path) {
    platform::clear_on_first_read(platform::real_files(), path, kRecordOwner);
    auto bytes = platform::read_untrusted_file(path, kRecordFileCap);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::optional<StateFile>{};
    auto state = parse_state_file(**bytes);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::optional<StateFile>(std::move(*state));
}

// Keys appear in the order of these calls. The names must equal those in the Record field table,
// or parse_record could not read back what is written here.
std::string serialize_record(const Record& r) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.member("format", r.format);
    w.member("helper_sha256", r.helper_sha256);
    w.member("sid", r.sid);
    w.member("launch_exe", r.launch_exe);
    w.member("window_exe", r.window_exe);
    w.member("window_class", r.window_class);
    w.member("run_level", run_level_text(r.run_level));
    w.member("run_level_why", r.run_level_why);
    w.member("written_ms", r.written_ms);
    // An absent value is written as an explicit null, so the key is in the file either way.
    if (r.task_priority) w.member("task_priority", static_cast<std::uint32_t>(*r.task_priority));
    else w.key("task_priority").null();
    if (r.helper_revision) w.member("helper_revision", *r.helper_revision);
    else w.key("helper_revision").null();
    w.end_object();
    return w.take();
}

// The state goes out as its table name, not as the enum's number, so reordering the enum leaves
// existing files readable.
std::string serialize_state_file(const StateFile& s) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.member("format", s.format);
    w.member("state", helper_state_text(s.state));
    w.member("reason", s.reason);
    w.member("since_ms", s.since_ms);
    w.member("updated_ms", s.updated_ms);
    w.member("pid", s.pid);
    w.member("elevated", s.elevated);
    w.member("launches", s.launches);
    w.member("failed_starts", s.failed_starts);
    w.member("focus_set_foreground", s.focus_set_foreground);
    w.member("focus_uia", s.focus_uia);
    w.member("focus_refused", s.focus_refused);
    w.member("launch_pending", s.launch_pending);
    if (s.failed_launch_since_ms) w.member("failed_launch_since_ms", *s.failed_launch_since_ms);
    else w.key("failed_launch_since_ms").null();
    w.end_object();
    return w.take();
}

// Runs the same checks as parse_record, so a record that would be refused on reading for its
// fields never replaces the one on disk. The format number is not among these checks: the caller
// must have it at kRecordFormat, or the next read refuses the file.
std::expected<void, std::string> write_record(const std::filesystem::path& folder, const Record& record) {
    if (auto failed = check_record(record)) return std::unexpected(std::move(*failed));
    platform::ReplaceSeams seams;
    // The helper reads it without rights of its own.
    seams.file_mode = 0644;
    // The folder is held open once and refused when it is a link: no name
    // on the way is looked up again, no link written through.
    seams.folder = platform::RecordFolder::HeldNoLink;
    auto written = platform::replace_record(platform::real_files(), folder / "record.json", serialize_record(record), seams);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

// Forwards to the overload below with the real file system; that one lets the caller supply
// another file system and random source.
std::expected<void, std::string> write_state_file(const std::filesystem::path& folder, const StateFile& state) {
    return write_state_file(platform::real_files(), folder, state);
}

std::expected<void, std::string> write_state_file(platform::FileSystem& files, const std::filesystem::path& folder,
                                                  const StateFile& state, base::RandomSource& random) {
    // Any process of the owner may write in the folder: the writer's
    // temporary is made new, so a link put there is never written through.
    platform::ReplaceSeams seams;
    // `seams` keeps only the address, so the random source has to live until replace_record
    // returns.
    seams.random = &random;
    // The state is written without any check first, and the file mode and folder handling stay at
    // their defaults, unlike in write_record.
    auto written = platform::replace_record(files, folder / "state.json", serialize_state_file(state), seams);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

}  // namespace halvern::game_helper

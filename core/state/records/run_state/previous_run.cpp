// The judgement at start of how the previous process ended, and whether
// Windows restarted after it.
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json/error.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/durable.hpp"
#include "platform/refused_record.hpp"

namespace halvern::core::run_state {

namespace {

constexpr std::int64_t kRestartWindowMs = 180'000;
constexpr std::uint64_t kLatestPossible = 4'102'444'800'000;

bool possible(std::uint64_t t) { return t >= 1 && t <= kLatestPossible; }

bool blank_or_zero(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Whether the reader stopped because the text ended inside a value.
bool cut_short(const base::json::JsonError& e) {
    namespace t = base::json::text;
    return e.message == t::kEofValue || e.message == t::kEofList || e.message == t::kEofObject ||
           e.message == t::kEofString;
}

std::int64_t as_signed(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

template <class T>
std::string debug_form(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>) {
        return *v ? "Some(true)" : "Some(false)";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return fmt::format("Some(\"{}\")", *v);
    } else {
        return fmt::format("Some({})", *v);
    }
}

// Through one opening: the bytes and the modified time that dates a record
// held nothing are the same file's.
PreviousRecord classify(platform::FileSystem& files, const std::filesystem::path& path, std::uint64_t now) {
    auto opened = files.open_record(path);
    if (!opened) {
        if (opened.error().kind == platform::FileErrorKind::NotFound) return Missing{};
        platform::remove_refused_record(files, path, opened.error(), kRunStateTarget, "run state");
        return Unreadable{fmt::format("read: {}", opened.error().display())};
    }
    auto bytes = (*opened)->read(std::numeric_limits<std::size_t>::max());
    if (!bytes) return Unreadable{fmt::format("read: {}", bytes.error().display())};
    auto record = read_record(*bytes);
    if (record) return Found{std::move(*record)};

    const std::string& b = *bytes;
    bool holds_nothing = b.empty() || std::all_of(b.begin(), b.end(), [](char c) { return blank_or_zero(c); }) ||
                         b.find('\0') != std::string::npos || cut_short(record.error());
    std::string description = describe_unreadable_run_state(b);
    if (!holds_nothing) {
        return Unreadable{fmt::format("{}, whole but not a record this build reads (another build's?): {}", description,
                                      record.error().display())};
    }
    HeldNothing held{fmt::format("{} ({})", description, record.error().display()), std::nullopt};
    const std::uint64_t modified = base::non_negative_ms((*opened)->status().modified_unix_ms);
    if (possible(modified) && modified <= now) {
        held.modified_ms = modified;
    } else {
        HLOG_DEBUG(kRunStateTarget,
                   "run state: the file's modified time is not a possible one (before 1970, past the bounds or after "
                   "now); the crash is not dated",
                   {"modified_ms", modified}, {"now", now});
    }
    return held;
}

void judge_last_exit(PreviousRun& run) {
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Missing>) {
                run.last_exit = ExitKind::Unknown;
                run.why = "no run state file: a first run, or the previous build kept none";
            } else if constexpr (std::is_same_v<T, Unreadable>) {
                run.last_exit = ExitKind::Unknown;
                run.why = "the run state file could not be read, or holds a record this build does not read";
            } else if constexpr (std::is_same_v<T, HeldNothing>) {
                run.last_exit = ExitKind::Crash;
                run.last_exit_at = p.modified_ms;
                run.why =
                    "the run state file is there but holds no record (empty, zeros or cut short): the PC went down "
                    "while the previous process was writing it; a crash, dated by the file's modified time";
            } else if (p.record.exit) {
                run.last_exit = p.record.exit->kind;
                if (possible(p.record.exit->at)) run.last_exit_at = p.record.exit->at;
                run.why = "the previous process recorded its exit";
            } else {
                run.last_exit = ExitKind::Crash;
                if (possible(p.record.alive_at)) run.last_exit_at = p.record.alive_at;
                run.why =
                    "the previous process said it was running and recorded no exit: it died without a word (killed, a "
                    "native fault, power lost); dated by its last alive mark";
            }
        },
        run.previous);
}

void judge_pc_restarted(PreviousRun& run) {
    if (!run.boot_at) {
        run.restart_why = "when Windows booted is not known";
        return;
    }
    std::uint64_t start = 0, last = 0;
    if (std::holds_alternative<Missing>(run.previous)) {
        run.restart_why = "no record to compare the boot with";
        return;
    }
    if (std::holds_alternative<Unreadable>(run.previous)) {
        run.restart_why = "the record could not be read";
        return;
    }
    if (const auto* held = std::get_if<HeldNothing>(&run.previous)) {
        if (!held->modified_ms) {
            run.restart_why = "the record held nothing and its file has no possible time";
            return;
        }
        start = last = *held->modified_ms;
    } else {
        const Record& r = std::get<Found>(run.previous).record;
        if (r.started_at == 0 || r.alive_at == 0) {
            run.restart_why = "the record has no times to compare the boot with";
            return;
        }
        start = r.started_at;
        last = r.alive_at;
    }
    std::int64_t boot = as_signed(*run.boot_at);
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(boot, as_signed(last), &gap)) gap = std::numeric_limits<std::int64_t>::min();
    run.boot_gap_ms = gap;
    if (boot < as_signed(start)) {
        run.pc_restarted = false;
        run.restart_why =
            "Windows was running before the previous process's run: it ended on its own (or across a fast startup)";
    } else if (gap < 1) {
        run.restart_why = "Windows' boot falls inside the previous process's run: the clock was moved; not told";
    } else if (gap <= kRestartWindowMs) {
        run.pc_restarted = true;
        run.restart_why =
            "Windows booted within the restart window after the previous process's last sign of life: it went down "
            "with the PC";
    } else {
        run.restart_why =
            "Windows booted long after the previous process's last sign of life: it may have died alone before, or "
            "the PC slept and lost power; not told";
    }
}

std::string new_boot_id(base::RandomSource& random) {
    if (auto id = base::uuid_v4(random)) return *id;
    // Without the system's randomness the id still has to differ between
    // runs; the clock and the process id do that well enough.
    base::SeededRandom fallback(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                                (static_cast<std::uint64_t>(::getpid()) << 32));
    return *base::uuid_v4(fallback);
}

}  // namespace

std::string_view previous_label(const PreviousRecord& previous) {
    if (std::holds_alternative<Missing>(previous)) return "missing";
    if (std::holds_alternative<Found>(previous)) return "found";
    return "unreadable";
}

std::string describe_unreadable_run_state(std::string_view bytes) {
    if (bytes.empty()) return "empty";
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) {
        return fmt::format("{} zero bytes", bytes.size());
    }
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return blank_or_zero(static_cast<unsigned char>(c)); })) {
        return fmt::format("{} bytes of zeros and blanks", bytes.size());
    }
    return fmt::format("{} bytes, not a record", bytes.size());
}

RunStateHandle open_run_state(const base::Result<std::filesystem::path>& data_dir, const build_info::BuildInfo& build,
                              const RunStateOptions& options) {
    if (!data_dir) {
        HLOG_WARN(kRunStateTarget, fmt::format("run state: no data directory ({}); the hello says nothing of the previous process",
                                               data_dir.error().display()));
        return nullptr;
    }
    platform::FileSystem& files = options.files ? *options.files : platform::real_files();
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();

    const std::uint64_t now = base::unix_ms_now(clock);
    const std::uint64_t up_ms = base::whole_ms(clock.since_boot());
    PreviousRun run;
    if (now > up_ms) {
        run.boot_at = now - up_ms;
    } else {
        HLOG_DEBUG(kRunStateTarget, "run state: the time since the boot is past the clock's now; when Windows booted is not known",
                   {"now", now}, {"up_ms", up_ms});
    }
    const std::filesystem::path path = *data_dir / kFileName;
    // What kills of the writer left beside the record: cleared where the
    // record is first read.
    platform::clear_on_first_read(files, path,
                                  platform::RecordOwner{kRunStateTarget, "run state", nullptr, kRunStateTemporaries});
    run.previous = classify(files, path, now);
    judge_last_exit(run);
    judge_pc_restarted(run);

    std::string boot_id = new_boot_id(options.random ? *options.random : base::system_random());
    HLOG_DEBUG(kRunStateTarget, "run state read (nothing written until this process claims it)",
               {"file", path.string()}, {"found", previous_label(run.previous)},
               {"last_exit", exit_kind_text(run.last_exit)}, {"last_exit_at", debug_form(run.last_exit_at)},
               {"pc_restarted", debug_form(run.pc_restarted)}, {"boot_at", debug_form(run.boot_at)},
               {"boot_gap_ms", debug_form(run.boot_gap_ms)}, {"restart_window_s", kRestartWindowMs / 1000},
               {"restart_why", run.restart_why}, {"boot_id", boot_id});

    Record fresh;
    fresh.boot_id = boot_id;
    fresh.pid = options.pid ? options.pid : static_cast<std::uint32_t>(::getpid());
    if (!build.version.empty()) fresh.version = build.version;
    fresh.started_at = now;
    fresh.alive_at = now;
    return std::make_shared<RunState>(path, std::move(boot_id), now, std::move(run), std::move(fresh), options);
}

std::optional<CrashSummary> crash_summary(const RunState& state) {
    const PreviousRun& run = state.previous;
    const Record* r = run.found();
    if (run.last_exit != ExitKind::Panic || !r) return std::nullopt;
    if (r->panic && r->version && run.last_exit_at) {
        return CrashSummary{*run.last_exit_at,  *r->version,       r->panic->place_hash,
                            r->panic->thread,   r->panic->uptime_s, r->boot_id};
    }
    HLOG_DEBUG(kRunStateTarget,
               "run state: the previous process panicked, but its record lacks what agent_crashed needs (a build before "
               "the panic summary): no agent_crashed",
               {"has_summary", r->panic.has_value()}, {"has_version", r->version.has_value()},
               {"has_time", run.last_exit_at.has_value()});
    return std::nullopt;
}

void report_previous_run(const RunState& state) {
    const PreviousRun& run = state.previous;
    if (const auto* u = std::get_if<Unreadable>(&run.previous)) {
        HLOG_WARN(kRunStateTarget,
                  "run state: the previous record could not be read; the previous process's end is unknown",
                  {"file", state.path.string()}, {"problem", u->problem});
    } else if (const auto* h = std::get_if<HeldNothing>(&run.previous)) {
        HLOG_WARN(kRunStateTarget,
                  "run state: the previous record holds nothing \u2014 the PC most likely lost power while it was being "
                  "written; reported as a crash at the file's time",
                  {"file", state.path.string()}, {"held", h->held}, {"modified_ms", debug_form(h->modified_ms)},
                  {"pc_restarted", debug_form(run.pc_restarted)});
    }
    const Record* r = run.found();
    HLOG_INFO(kRunStateTarget, "process started: the previous process ended as last_exit (sent in agent_hello)",
              {"boot_id", state.boot_id}, {"last_exit", exit_kind_text(run.last_exit)},
              {"last_exit_at", debug_form(run.last_exit_at)}, {"previous_record", previous_label(run.previous)},
              {"pc_restarted", debug_form(run.pc_restarted)}, {"boot_at", debug_form(run.boot_at)},
              {"boot_gap_ms", debug_form(run.boot_gap_ms)}, {"restart_why", run.restart_why},
              {"previous_boot", debug_form(r ? std::optional<std::string>(r->boot_id) : std::nullopt)},
              {"previous_pid", debug_form(r ? std::optional<std::uint32_t>(r->pid) : std::nullopt)},
              {"previous_started_at", debug_form(r ? std::optional<std::uint64_t>(r->started_at) : std::nullopt)},
              {"why", run.why});
}

}  // namespace halvern::core::run_state

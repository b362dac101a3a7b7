#include "core/state/config/entry_record.hpp"

#include <fmt/core.h>

#include <system_error>

#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/state/config/log_targets.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/durable.hpp"
#include "platform/refused_record.hpp"

namespace halvern::core::entry {

namespace {

std::string label_of(const EntryChange& c) {
    return std::holds_alternative<Remember>(c) ? "remember the RU entry" : "forget the remembered RU entry";
}

std::string detail_of(const EntryChange& c) {
    if (const auto* r = std::get_if<Remember>(&c)) return fmt::format("since_ms {}: {}", r->record.since_ms, r->record.why);
    return std::get<Forget>(c).why;
}

// What the exception being handled says.
std::string panic_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

const base::json::Fields<Record>& json_fields(const Record*) {
    using namespace base::json;
    static const Fields<Record> fields("struct Record", {
                                                            req<&Record::v>("v"),
                                                            req<&Record::server_url>("server_url"),
                                                            req<&Record::prefer>("prefer"),
                                                            req<&Record::since_ms>("since_ms"),
                                                            req<&Record::why>("why"),
                                                        });
    return fields;
}

std::string serialize_record(const Record& r) {
    base::json::Writer w;
    w.begin_object()
        .member("v", r.v)
        .member("server_url", r.server_url)
        .member("prefer", r.prefer)
        .member("since_ms", r.since_ms)
        .member("why", r.why)
        .end_object();
    return w.take();
}

std::expected<Record, base::json::JsonError> parse_record(std::string_view text) {
    return base::json::from_str<Record>(text);
}

void clear_crashed_entry_writes(const std::filesystem::path& path, platform::FileSystem& files) {
    platform::clear_on_first_read(files, path, platform::RecordOwner{kEntryTarget, "entry", nullptr, platform::kTmpSuffix});
}

ReadOutcome read_entry_record(const std::filesystem::path& path, platform::FileSystem& files) {
    clear_crashed_entry_writes(path, files);
    auto text = files.read(path);
    if (!text && text.error().kind == platform::FileErrorKind::NotFound) return Missing{};
    std::optional<std::string> unreadable;
    if (!text) {
        unreadable = text.error().display();
    } else if (!i18n::is_valid_utf8(*text)) {
        unreadable = "stream did not contain valid UTF-8";
    }
    if (unreadable) {
        HLOG_WARN(kEntryTarget, fmt::format("entry: the record could not be read ({}); taken as nothing remembered", *unreadable),
                  {"file", path.string()});
        if (!text) platform::remove_refused_record(files, path, text.error(), kEntryTarget, "entry");
        return Unreadable{};
    }
    auto record = parse_record(*text);
    if (!record) {
        HLOG_WARN(kEntryTarget,
                  fmt::format("entry: the record is not readable ({}); taken as nothing remembered",
                              record.error().display()),
                  {"file", path.string()});
        return Unreadable{};
    }
    return std::move(*record);
}

const EntryIo& EntryIo::system() {
    // Never destroyed, like the facilities it points to.
    static const EntryIo* io = new EntryIo{&platform::real_files(), &base::system_clock(), base::detached_thread_starter()};
    return *io;
}

std::shared_ptr<EntryWriter> EntryWriter::create(std::filesystem::path path, const EntryIo& io) {
    return std::shared_ptr<EntryWriter>(new EntryWriter(std::move(path), io));
}

bool EntryWriter::thread_running() const {
    std::lock_guard lock(mutex_);
    return thread_running_;
}

std::optional<std::string> EntryWriter::change_in_progress() const {
    std::lock_guard lock(mutex_);
    if (!in_progress_) return std::nullopt;
    return in_progress_->what;
}

void EntryWriter::wake() {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
}

void EntryWriter::queue(EntryChange change) {
    const std::string what = label_of(change), detail = detail_of(change);
    std::optional<EntryChange> replaced;
    std::optional<std::string> busy;
    std::int64_t busy_ms = 0;
    bool starts_thread;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(pending_, std::move(change));
        if (in_progress_) {
            busy = in_progress_->what;
            busy_ms = signed_ms_since(in_progress_->started);
        }
        starts_thread = !thread_running_;
        thread_running_ = true;
    }
    wake();
    const std::string file = path_.string();
    if (busy && busy_ms >= slow_ms_) {
        HLOG_WARN(kEntryTarget,
                  fmt::format("entry: the record's thread is still inside a change ({}) after {} ms: the disk does not "
                              "answer (only the record's thread waits); this change waits its turn",
                              *busy, busy_ms),
                  {"file", file}, {"in_progress", *busy}, {"in_progress_ms", busy_ms}, {"slow_ms", slow_ms_},
                  {"queued", what});
    }
    if (replaced) {
        HLOG_DEBUG(kEntryTarget,
                   "entry: a change not yet begun is superseded by a newer one (only the last decides what the file "
                   "holds)",
                   {"file", file}, {"superseded", label_of(*replaced)}, {"superseded_detail", detail_of(*replaced)},
                   {"by", what});
    }
    if (busy) {
        HLOG_DEBUG(kEntryTarget, fmt::format("entry: queued for the record's thread: {} ({})", what, detail),
                   {"file", file}, {"what", what}, {"in_progress", true}, {"in_progress_ms", busy_ms},
                   {"slow_ms", slow_ms_}, {"starts_thread", starts_thread});
    } else {
        HLOG_DEBUG(kEntryTarget, fmt::format("entry: queued for the record's thread: {} ({})", what, detail),
                   {"file", file}, {"what", what}, {"in_progress", false}, {"slow_ms", slow_ms_},
                   {"starts_thread", starts_thread});
    }
    if (!starts_thread) return;
    auto self = shared_from_this();
    auto started = io_.start_thread(kEntryThreadName, [self] { self->run(); });
    if (started) {
        HLOG_DEBUG(kEntryTarget, "entry: the record's thread started", {"file", file}, {"thread", kEntryThreadName});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        thread_running_ = false;
    }
    HLOG_WARN(kEntryTarget,
              fmt::format("entry: no thread to write the record ({}); the change waits, and the next one tries to start "
                          "it again; until then the file holds what it held",
                          started.error().display()),
              {"file", file});
}

void EntryWriter::run() {
    const std::string file = path_.string();
    while (true) {
        std::unique_lock lock(mutex_);
        auto change = std::exchange(pending_, std::nullopt);
        if (!change) {
            if (gone_) {
                thread_running_ = false;
                lock.unlock();
                HLOG_DEBUG(kEntryTarget, "entry: the record's thread ends: nothing left to write and the entry is gone",
                           {"file", file});
                return;
            }
            std::uint32_t seen = wake_.load(std::memory_order_acquire);
            lock.unlock();
            wake_.wait(seen, std::memory_order_acquire);
            continue;
        }
        const base::Instant started = io_.clock->now();
        in_progress_ = InProgress{label_of(*change), started};
        lock.unlock();
        try {
            perform(*change, started);
        } catch (...) {
            // The thread's crash goes no further: the change counts as
            // failed, a pending one waits for the next thread.
            std::optional<std::string> what;
            std::int64_t ms = 0;
            bool gone;
            std::string pending;
            {
                std::lock_guard relock(mutex_);
                if (in_progress_) {
                    what = in_progress_->what;
                    ms = signed_ms_since(in_progress_->started);
                }
                in_progress_.reset();
                thread_running_ = false;
                gone = gone_;
                pending = pending_ ? label_of(*pending_) : "-";
            }
            std::string shown = what.value_or("-");
            std::string message =
                gone ? fmt::format("entry: the record's thread panicked inside a change ({}); the entry is gone, so that "
                                   "change and any pending one are not written (as if they failed: the file holds what "
                                   "it held or what the change made, never half of it)",
                                   shown)
                     : fmt::format("entry: the record's thread panicked inside a change ({}); that change counts as "
                                   "failed (the file holds what it held or what the change made, never half of it); "
                                   "the next change starts a new thread, which also writes the pending one",
                                   shown);
            if (what) {
                HLOG_ERROR(kEntryTarget, message, {"file", file}, {"thread", kEntryThreadName}, {"in_progress", shown},
                           {"in_progress_ms", ms}, {"pending", pending}, {"panic", panic_text()});
            } else {
                HLOG_ERROR(kEntryTarget, message, {"file", file}, {"thread", kEntryThreadName}, {"in_progress", shown},
                           {"pending", pending}, {"panic", panic_text()});
            }
            return;
        }
        lock.lock();
        in_progress_.reset();
    }
}

// The change's time counts from the instant it was marked in progress: a
// caller who sees the mark and finds the change slow must find it slow here too.
void EntryWriter::perform(const EntryChange& change, base::Instant start) {
    const std::string file = path_.string();
    if (const auto* r = std::get_if<Remember>(&change)) {
        clear_crashed_entry_writes(path_, *io_.files);
        const auto tmp = platform::fixed_temporary(path_, platform::kTmpSuffix[0]);
        auto write = [&]() -> platform::FileResult<void> {
            // Made new: a link found at the temporary's name is never
            // written through.
            auto w = platform::write_flushed(*io_.files, tmp, serialize_record(r->record), platform::CreateMode::Fresh);
            if (!w) return w;
            return platform::rename_durably(*io_.files, tmp, path_);
        };
        auto done = write();
        std::int64_t took = signed_ms_since(start);
        if (!done) {
            HLOG_WARN(kEntryTarget,
                      fmt::format("entry: the record not written ({}); the RU entry holds for this run only",
                                  done.error().display()),
                      {"file", file}, {"took_ms", took});
        } else if (took < slow_ms_) {
            HLOG_DEBUG(kEntryTarget, "entry: the RU entry remembered for the next start", {"file", file},
                       {"took_ms", took}, {"since_ms", r->record.since_ms}, {"why", r->record.why});
        } else {
            HLOG_WARN(kEntryTarget,
                      "entry: the RU entry remembered for the next start; the disk took long (only the record's thread "
                      "waited)",
                      {"file", file}, {"took_ms", took}, {"since_ms", r->record.since_ms}, {"why", r->record.why});
        }
        return;
    }
    const auto& why = std::get<Forget>(change).why;
    auto removed = io_.files->remove(path_);
    std::int64_t took = signed_ms_since(start);
    bool slow = took >= slow_ms_;
    if (removed || removed.error().kind == platform::FileErrorKind::NotFound) {
        const char* what = removed ? "entry: the remembered RU entry forgotten: {}" : "entry: the remembered RU entry was gone already: {}";
        std::string message = fmt::format(fmt::runtime(what), why);
        if (slow) {
            HLOG_WARN(kEntryTarget, message + "; the disk took long (only the record's thread waited)", {"file", file},
                      {"took_ms", took});
        } else {
            HLOG_DEBUG(kEntryTarget, message, {"file", file}, {"took_ms", took});
        }
        return;
    }
    HLOG_WARN(kEntryTarget,
              fmt::format("entry: the remembered RU entry could not be removed ({}); the next start may begin on it: {}",
                          removed.error().display(), why),
              {"file", file}, {"took_ms", took});
}

void EntryWriter::close() {
    std::optional<std::string> pending, busy;
    std::int64_t busy_ms = 0;
    bool running;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        if (pending_) pending = label_of(*pending_);
        if (in_progress_) {
            busy = in_progress_->what;
            busy_ms = signed_ms_since(in_progress_->started);
        }
        running = thread_running_;
    }
    wake();
    const std::string file = path_.string();
    if (pending && !running) {
        HLOG_WARN(kEntryTarget, "entry: dropped with a change no thread could write; the file holds what it held",
                  {"file", file}, {"what", *pending});
    } else if (busy && busy_ms >= slow_ms_) {
        HLOG_WARN(kEntryTarget,
                  fmt::format("entry: dropped while the record's thread is inside a change ({}) for {} ms: the disk is "
                              "slow; the thread finishes it, and what is pending, if the disk answers before the process "
                              "exits",
                              *busy, busy_ms),
                  {"file", file}, {"in_progress", *busy}, {"in_progress_ms", busy_ms}, {"slow_ms", slow_ms_},
                  {"pending", pending.value_or("-")});
    } else if (!pending && !busy) {
        HLOG_TRACE(kEntryTarget, "entry: dropped, nothing to write", {"file", file});
    } else if (busy) {
        HLOG_DEBUG(kEntryTarget, "entry: dropped with a change still to write; the record's thread finishes it",
                   {"file", file}, {"pending", pending.value_or("-")}, {"busy", true}, {"in_progress_ms", busy_ms});
    } else {
        HLOG_DEBUG(kEntryTarget, "entry: dropped with a change still to write; the record's thread finishes it",
                   {"file", file}, {"pending", pending.value_or("-")}, {"busy", false});
    }
}

}  // namespace halvern::core::entry

#include "app/src/start/panic_hook/panic_hook.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/supervision/supervise/panic_note.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::app::panic_hook {

namespace {

constexpr std::string_view kSystemTarget = "halvern_app_lib::system";

// What was installed before ours; empty when it was the runtime's default.
std::mutex& previous_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
base::PanicHook& previous_hook() {
    static auto* hook = new base::PanicHook();
    return *hook;
}

// The runtime's own report of a panic on the standard error stream.
void default_report(const Panic& panic, const std::string& label) {
    std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", label, location_text(panic.place), panic.payload);
    (void)!::write(2, text.data(), text.size());
}

std::string label_of(const Panic& panic) {
    if (!panic.thread.empty()) return panic.thread;
    return core::run_state::on_main_thread() ? "main" : "unnamed";
}

}  // namespace

std::string location_text(const std::optional<PanicPlace>& place) {
    if (!place) return "unknown";
    return fmt::format("{}:{}:{}", place->file, place->line, place->column);
}

void on_panic(const Panic& panic) {
    std::string label = label_of(panic);
    std::string location = location_text(panic.place);
    HLOG_ERROR(kSystemTarget, "panic: " + panic.payload, {"location", location}, {"thread", label});

    std::optional<core::run_state::PanicPlace> place;
    if (panic.place) place = core::run_state::PanicPlace{panic.place->file, panic.place->line, panic.place->column};
    core::run_state::record_panic_from_hook(base::PanicInfo{label == "main" ? "main" : label, panic.payload}, place);

    if (supervise::orchestrator_task_marker().load()) {
        std::string hash = place ? core::run_state::panic_place_hash(place->file, place->line, place->column)
                                 : core::run_state::panic_place_hash("unknown", 0, 0);
        auto& slot = supervise::orchestrator_panic_note();
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            slot.note = supervise::OrchestratorPanicNote{
                hash, panic.thread.empty() ? std::optional<std::string>() : std::optional<std::string>(panic.thread)};
        } else {
            HLOG_DEBUG("halvern_app_lib::supervise", "supervise: the orchestrator's panic not noted (its note was busy)");
        }
    }

    if (label == "main") log_route::teardown_log_files("panic");

    base::PanicHook previous;
    {
        std::lock_guard lock(previous_mutex());
        previous = previous_hook();
    }
    if (previous) {
        previous(base::PanicInfo{label, panic.payload});
    } else {
        default_report(panic, label);
    }
}

void install_panic_hook() {
    base::PanicHook taken = base::set_panic_hook([](const base::PanicInfo& info) {
        // An exception caught at a thread's edge carries no place.
        on_panic(Panic{info.message, std::nullopt, info.thread});
    });
    {
        std::lock_guard lock(previous_mutex());
        previous_hook() = std::move(taken);
    }
    std::set_terminate([] {
        std::string payload = "non-string panic payload";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                payload = ex.what();
            } catch (const std::string& s) {
                payload = s;
            } catch (const char* s) {
                payload = s;
            } catch (...) {
            }
        }
        on_panic(Panic{payload, std::nullopt, base::current_thread_name()});
        std::fflush(nullptr);
        ::_exit(101);
    });
}

void panic(std::string_view message, std::source_location where) {
    on_panic(Panic{std::string(message), PanicPlace{where.file_name(), where.line(), where.column()},
                   base::current_thread_name()});
    std::fflush(nullptr);
    ::_exit(101);
}

}  // namespace halvern::app::panic_hook

/*
 * Hands stall notes from whichever thread sees a stall to the reports task through one
 * process-wide sender. Installing publishes a heap-allocated sender in an atomic pointer, and
 * noting loads that pointer and offers a note without waiting. Notes offered before the install
 * are dropped.
 */
#include "app/src/diagnostics/auto/notes/stall_notes.hpp"

#include <atomic>

#include "base/log/log.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

constexpr std::string_view kAutoTarget = "halvern_app_lib::diagnostics::auto";

// Set once and kept for the life of the process (never freed: the stall
// watch may still note while the process exits).
std::atomic<base::rt::Sender<StallNote>*> g_stall_notes{nullptr};

}  // namespace

bool install_stall_notes(base::rt::Sender<StallNote> sender) {
    auto* slot = new base::rt::Sender<StallNote>(std::move(sender));
    base::rt::Sender<StallNote>* none = nullptr;
    // Only the first caller swaps the null out; the release half publishes the finished sender to
    // the acquire load in note_stall_for_reports. A losing slot was never visible to another
    // thread, so it can be deleted.
    if (g_stall_notes.compare_exchange_strong(none, slot, std::memory_order_acq_rel)) return true;
    delete slot;
    return false;
}

void note_stall_for_reports(std::string_view side, const base::Clock& clock) {
    base::rt::Sender<StallNote>* sender = g_stall_notes.load(std::memory_order_acquire);
    if (sender == nullptr) {
        HLOG_TRACE(kAutoTarget, "diagnostics: auto: a stall before the reports started; not noted", {"side", side});
        return;
    }
    auto sent = sender->try_send(StallNote{std::string(side), base::unix_ms_now(clock)});
    if (!sent) {
        const bool full = sent.error().why == base::rt::SendFailure::full;
        HLOG_DEBUG(kAutoTarget,
                   full ? "diagnostics: auto: a stall note not queued: no available capacity"
                        : "diagnostics: auto: a stall note not queued: channel closed",
                   {"side", side});
    }
}

}  // namespace halvern::app::diagnostics::auto_reports

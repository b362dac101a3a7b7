#pragma once
// The stall watch's notes for the automatic reports: a bounded channel of
// 16 whose sender sits in a process-wide slot set once, so that the stall
// watch's thread hands a note over without waiting, and a hung or busy
// reports task never holds the watch up.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "base/time.hpp"

namespace halvern::app::diagnostics::auto_reports {

struct StallNote {
    std::string side;  // "main_thread", "async_runtime", "orchestrator", "async_worker"
    std::uint64_t at = 0;  // wall clock
};

inline constexpr std::size_t kStallNotes = 16;

// Puts the sender in the slot; false (the sender dropped) when a first
// one is in place already.
[[nodiscard]] bool install_stall_notes(base::rt::Sender<StallNote> sender);

// Offers a note stamped with `clock`'s wall time; a note finding no
// channel, a full one or a closed one is lost with its log line.
void note_stall_for_reports(std::string_view side, const base::Clock& clock = base::system_clock());

}  // namespace halvern::app::diagnostics::auto_reports

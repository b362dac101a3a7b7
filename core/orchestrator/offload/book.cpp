/*
 * Counts running and abandoned threads by name, and supplies the shared book, the clock and the
 * thread names that jobs start with. A tally locks for one call at a time and the abandoned total
 * is a separate atomic, so the total and the count by name can differ for a moment while an
 * abandonment is entered or given back.
 */
#include "core/orchestrator/offload/book.hpp"

#include <algorithm>
#include <chrono>

#include "base/runtime/in_place.hpp"
#include "base/set_once.hpp"

namespace halvern::core::offload {

bool is_done(const DoneReceiver& done) { return done.get() || done.is_closed(); }

void Tally::count(std::string_view name, bool add) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& p) { return p.first == name; });
    if (add) {
        if (it == counts_.end()) {
            // Stores the view, not a copy of the text, so a name must outlive the tally.
            counts_.emplace_back(name, 1);
        } else {
            ++it->second;
        }
    } else if (it != counts_.end() && it->second > 0) {
        // Skipped for an unknown name or a zero count, so a decrement that comes before its
        // increment is lost.
        --it->second;
    }
}

std::size_t Tally::of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [n, c] : counts_) {
        if (n == name) return c;
    }
    return 0;
}

bool Tally::knows(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::any_of(counts_.begin(), counts_.end(), [&](const auto& p) { return p.first == name; });
}

void OffloadBook::count_abandoned(std::string_view what) {
    abandoned_count.fetch_add(1, std::memory_order_acq_rel);
    abandoned_jobs.count(what, true);
}

std::size_t OffloadBook::give_back_abandoned(std::string_view what) {
    abandoned_jobs.count(what, false);
    std::size_t was = abandoned_count.load(std::memory_order_acquire);
    // A failed exchange reloads `was`, and the loop stops at zero so the unsigned total cannot
    // wrap: 2 becomes 1, 0 stays 0.
    while (was > 0 && !abandoned_count.compare_exchange_weak(was, was - 1, std::memory_order_acq_rel)) {
    }
    return was > 0 ? was - 1 : 0;
}

void count_running_job(Tally& tally, std::string_view name, bool add) { tally.count(name, add); }

std::size_t tally_count(const Tally& tally, std::string_view name) { return tally.of(name); }

std::shared_ptr<OffloadBook> process_offload_book() {
    static base::SetOnce<OffloadBook> slot;
    if (auto book = slot.shared()) return book;
    (void)slot.set(std::make_shared<OffloadBook>());
    // Read again instead of returning the book just made, so that racing first callers get the one
    // the slot holds.
    return slot.shared();
}

base::rt::Timers& Offload::clock() const {
    if (timers != nullptr) return *timers;
    if (auto here = base::rt::runtime_here(); here && here->timers != nullptr) return *here->timers;
    return base::rt::system_timers();
}

std::string offload_thread_name(std::string_view what) { return "hlv-" + std::string(what); }

}  // namespace halvern::core::offload

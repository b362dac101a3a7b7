#include <algorithm>
#include <utility>
#include <vector>

#include "platform/system_input.hpp"

namespace halvern::platform {

namespace {

struct Deferred {
    InputInjection* injection;
    void (*flush)(InputInjection*);
};

thread_local int t_batch_depth = 0;
thread_local std::vector<Deferred> t_deferred;
thread_local const std::atomic<bool>* t_stop = nullptr;

}  // namespace

InjectionBatch::InjectionBatch() { ++t_batch_depth; }

InjectionBatch::~InjectionBatch() {
    if (--t_batch_depth != 0) return;
    auto deferred = std::exchange(t_deferred, {});
    for (const auto& d : deferred) d.flush(d.injection);
}

bool InjectionBatch::open() { return t_batch_depth > 0; }

InjectionStop::InjectionStop(const std::atomic<bool>& stop) : outer_(std::exchange(t_stop, &stop)) {}

InjectionStop::~InjectionStop() { t_stop = outer_; }

bool InjectionStop::requested() { return t_stop != nullptr && t_stop->load(std::memory_order_acquire); }

void InjectionBatch::defer(InputInjection* injection, void (*flush)(InputInjection*)) {
    for (const auto& d : t_deferred) {
        if (d.injection == injection) return;
    }
    t_deferred.push_back({injection, flush});
}

SendOutcome SimInputInjection::send(std::span<const InputRecord> records) {
    if (InjectionStop::requested()) {
        const auto took = std::min<std::uint32_t>(takes_before_stop, static_cast<std::uint32_t>(records.size()));
        batches.emplace_back(records.begin(), records.begin() + took);
        return {took, {}, static_cast<std::uint32_t>(records.size()) - took};
    }
    batches.emplace_back(records.begin(), records.end());
    if (!takes.empty()) {
        const std::uint32_t take = std::min<std::uint32_t>(takes.front(), static_cast<std::uint32_t>(records.size()));
        takes.pop_front();
        return {take, take < records.size() ? refusal_text : std::string()};
    }
    if (refuse_calls > 0) {
        --refuse_calls;
        return {std::min<std::uint32_t>(insert_on_refusal, static_cast<std::uint32_t>(records.size())),
                refusal_text};
    }
    return {static_cast<std::uint32_t>(records.size()), {}};
}

std::vector<InputRecord> SimInputInjection::all() const {
    std::vector<InputRecord> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace halvern::platform

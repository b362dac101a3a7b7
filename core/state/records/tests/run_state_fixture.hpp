#pragma once
// What the run-state tests share: a data directory, a manual clock, slots of
// the test's own, and a thread starter that keeps the body (the run-state
// thread runs forever) unless a test asks for the real one.

#include <gtest/gtest.h>


#include "base/log/capture_sink.hpp"
#include "base/time.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "core/state/records/tests/test_files.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::run_state::testing {

inline constexpr std::int64_t kNow = 1'700'000'000'000;

class RunStateTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_.path() / kFileName; }
    std::string file_text() const { return records::testing::read_text(file()); }
    void write_file(const std::string& text) const { records::testing::write_text(file(), text); }

    RunStateOptions options() {
        RunStateOptions o;
        o.files = &files_;
        o.clock = &clock_;
        o.pid = 4242;
        o.start_thread = [this](std::string name, std::function<void()> body) -> base::Result<void> {
            started_.push_back(std::move(name));
            if (fail_start_) return base::fail("Resource temporarily unavailable");
            held_.push_back(std::move(body));  // kept, never run: it runs forever
            return {};
        };
        o.sleep = [this](base::Duration d) {
            ++sleeps_;
            clock_.advance(d);
        };
        return o;
    }

    build_info::BuildInfo build() const {
        build_info::BuildInfo b;
        b.version = "1.4.0";
        return b;
    }

    RunStateHandle open() { return open_run_state(dir_.path(), build(), options()); }
    RunStateHandle open_and_claim() {
        auto state = open();
        claim_run_state(state, slot_);
        return state;
    }
    std::optional<Record> on_disk() const {
        auto r = read_record(file_text());
        return r ? std::optional<Record>(*r) : std::nullopt;
    }

    platform::TempDir dir_;
    base::ManualClock clock_{kNow};
    platform::FaultyFiles files_;
    log::ScopedCapture cap_;
    RunStateSlot slot_;
    secure_desktop::WatcherSlot watch_;
    std::vector<std::string> started_;
    std::vector<std::function<void()>> held_;
    bool fail_start_ = false;
    int sleeps_ = 0;
};

}  // namespace halvern::core::run_state::testing

#pragma once
// The seat's store for its tests: a viewer-key list on real files in a
// temporary folder, with the trusted devices' file-job reports collected
// (without a runtime the jobs run in place) and handed back to the seat as
// the orchestrator does.

#include <utility>
#include <vector>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"

namespace halvern::core::admission::testing {

struct SeatStore {
    vk::testing::OnDisk disk;
    std::shared_ptr<std::vector<trusted::JobResult>> reports = std::make_shared<std::vector<trusted::JobResult>>();

    // Opens `list` from its file and puts the store into `t`.
    void open(const vk::KeyList& list, trusted::TrustedState& t, std::int64_t unix_now) {
        disk.seed(list);
        disk.open();
        t.store = &disk.store;
        t.unix_now = [unix_now] { return unix_now; };
        t.jobs.sink = std::make_shared<trusted::JobSink>(
            [r = reports](trusted::JobResult result) { r->push_back(std::move(result)); });
    }
    // The reports so far, to the seat.
    void land(agent::Admission& seat) {
        for (trusted::JobResult& r : std::exchange(*reports, {})) seat.on_file_job_done(std::move(r), 0, nullptr);
    }
};

}  // namespace halvern::core::admission::testing

#pragma once
// The formatting layer of the log files: each record the file filter lets
// through becomes one line (the console's layout and a line feed), routed
// under its target's system flag. The thread that logs formats the line's
// body only when the router must search it for session ids; else it copies
// the message and fields as they are and the writer formats them. The
// writer puts the time stamp, level and target in front.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app/src/logs/log_route/router.hpp"
#include "base/log/filter.hpp"
#include "base/log/sink.hpp"

namespace halvern::app::log_route {

class FileLayerSink final : public log::Sink {
public:
    FileLayerSink(std::shared_ptr<RouterShared> router, log::Filter filter);
    void write(const log::Record& record) override;
    void set_filter(log::Filter filter);

private:
    std::shared_ptr<RouterShared> router_;
    // Read at every line without a lock: a filter once set is never changed
    // or freed while the sink lives (a level is changed by hand, a few times
    // a run), so a thread may go on reading the one it loaded.
    std::atomic<const log::Filter*> filter_;
    std::mutex set_mutex_;
    std::vector<std::unique_ptr<const log::Filter>> filters_;
};

}  // namespace halvern::app::log_route

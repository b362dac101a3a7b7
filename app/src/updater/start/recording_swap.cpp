#include "app/src/updater/start/recording_swap.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"
#include "platform/durable.hpp"
#include "platform/files.hpp"

namespace halvern::app::updater {

namespace {

using setup::services::SwapOutcome;
using setup::services::SwapRequest;

std::optional<DeferReason> reason_named(const std::string& name) {
    for (auto r : {DeferReason::InFlight, DeferReason::Paused, DeferReason::AutoOff, DeferReason::Maintenance,
                   DeferReason::Pairing, DeferReason::Session, DeferReason::Offline}) {
        if (defer_reason_name(r) == name) return r;
    }
    return std::nullopt;
}

SwapOutcome::HandedOver handed_over(std::uint32_t pid) { return SwapOutcome::HandedOver{pid}; }

class RecordingSwap final : public setup::services::ExeSwap {
public:
    explicit RecordingSwap(std::filesystem::path folder) : folder_(std::move(folder)) {}

    SwapOutcome swap_exe(SwapRequest request) override {
        std::string_view bytes(reinterpret_cast<const char*>(request.update.bytes.data()), request.update.bytes.size());
        nlohmann::ordered_json args{{"exe", request.exe.string()},
                                    {"updates_dir", request.updates_dir.string()},
                                    {"from", request.from},
                                    {"to", request.to},
                                    {"sha256", request.update.sha256},
                                    {"hidden", request.hidden},
                                    {"watchdog_timeout_s", request.watchdog_timeout.count()}};
        auto& files = platform::real_files();
        // A folder not made shows in the writes below, which fail in it.
        (void)files.create_directories(folder_);
        auto wrote_exe = platform::replace_record(files, folder_ / "exe.bin", bytes);
        auto wrote_args = platform::replace_record(files, folder_ / "swap.json", args.dump(2));
        if (!wrote_exe || !wrote_args) {
            std::string why = !wrote_exe ? wrote_exe.error().display() : wrote_args.error().display();
            return SwapOutcome{SwapOutcome::NotApplied{true, fmt::format("the recording swap wrote nothing: {}", why)},
                               std::move(request.update)};
        }
        HLOG_INFO(kUpdaterTarget, "updates: the recording exe swap kept the update", {"folder", folder_.string()},
                  {"to", request.to});
        auto text = files.read(folder_ / "answer.json");
        if (!text) return SwapOutcome{handed_over(0), std::nullopt};
        auto answer = nlohmann::json::parse(*text, nullptr, false);
        const std::string outcome = answer.is_object() ? answer.value("outcome", std::string("handed_over")) : "handed_over";
        if (outcome == "stopped") {
            auto hold = reason_named(answer.value("hold", std::string("Session"))).value_or(DeferReason::Session);
            return SwapOutcome{SwapOutcome::StoppedAtLastMoment{hold, answer.value("text", std::string("a session started"))},
                               std::move(request.update)};
        }
        if (outcome == "not_applied") {
            return SwapOutcome{SwapOutcome::NotApplied{answer.value("before_swap", true),
                                                       answer.value("message", std::string("the test said so"))},
                               std::nullopt};
        }
        return SwapOutcome{handed_over(answer.is_object() ? answer.value("watchdog_pid", 0u) : 0u), std::nullopt};
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<setup::services::ExeSwap> recording_exe_swap(std::filesystem::path folder) {
    return std::make_shared<RecordingSwap>(std::move(folder));
}

}  // namespace halvern::app::updater

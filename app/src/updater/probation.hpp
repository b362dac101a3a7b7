#pragma once
// The process-wide probation slot: the facts a freshly updated process on
// probation needs at its exit for the clean-quit mark. The settling task
// fills it at most once; it is never emptied.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::app::updater {

struct ProbationFacts {
    std::filesystem::path dir;
    std::string version;
    std::optional<std::string> from;
    // The path this version was started from. Once it holds another
    // program (the old one put back by a rollback), this version confirms
    // nothing of its update: the outcome would name a version not on disk.
    std::optional<std::filesystem::path> program = std::nullopt;
};

struct ProbationSlot {
    std::mutex mutex;
    std::optional<ProbationFacts> facts;
};
[[nodiscard]] ProbationSlot& probation_slot();
// Whether the slot holds facts; waits for its lock.
[[nodiscard]] bool on_probation(ProbationSlot& slot = probation_slot());

}  // namespace halvern::app::updater

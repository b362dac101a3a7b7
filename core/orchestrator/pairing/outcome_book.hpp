#pragma once
// The outcome of every pairing answer, kept for the window's pairing prompt:
// at most 16 records in recording order, each under a generation that never
// goes back, so that a late settlement never writes over a newer outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::core::pairing {

enum class AnswerKind : std::uint8_t {
    SentDecline = 0,
    SentAccept = 1,
    Held = 2,
    SentKeyPending = 3,
    SentKeyNotWritten = 4,
    SecondStepRequired = 5,
    RoleRefused = 6,
    NotWaiting = 7,
    LinkDown = 8,
};

// The low byte is the kind, the high byte a detail.
struct AnswerOutcome {
    std::uint16_t value = 0;

    [[nodiscard]] static AnswerOutcome of(AnswerKind kind, std::uint8_t detail = 0) {
        return {static_cast<std::uint16_t>(static_cast<std::uint16_t>(detail) << 8 | static_cast<std::uint8_t>(kind))};
    }
    [[nodiscard]] AnswerKind kind() const { return static_cast<AnswerKind>(value & 0xff); }
    [[nodiscard]] std::uint8_t detail() const { return static_cast<std::uint8_t>(value >> 8); }
    friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;
};

// "sent_decline", "sent_accept", "held", …
[[nodiscard]] std::string_view answer_kind_name(AnswerKind kind);

struct OutcomeRecord {
    std::string request_id;
    AnswerOutcome outcome;
    std::uint64_t generation = 0;
};

class OutcomeBook {
public:
    static constexpr std::size_t kMax = 16;

    // Replaces the id's records with this outcome under a new generation.
    std::uint64_t record(std::string_view request_id, AnswerOutcome outcome);
    // Records anew only while the id's record of `generation` stands; the
    // new generation when it did.
    std::optional<std::uint64_t> update_if_current(std::string_view request_id, std::uint64_t generation,
                                                   AnswerOutcome outcome);
    [[nodiscard]] std::optional<OutcomeRecord> latest(std::string_view request_id) const;
    void forget(std::string_view request_id);

    [[nodiscard]] const std::vector<OutcomeRecord>& records() const { return records_; }

private:
    std::vector<OutcomeRecord> records_;
    std::uint64_t next_ = 0;
};

}  // namespace halvern::core::pairing

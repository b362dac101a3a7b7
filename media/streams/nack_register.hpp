#pragma once
// Which sequence numbers of one received SSRC arrived and which are missing:
// a window over the extended numbers, at most the 100 numbers below the
// highest one received, kept in a ring of 101 slots (slot = number modulo
// 101). Each slot holds whether its number arrived and how many NACKs asked
// for it.
//
// A packet may move the window by up to half the 16-bit range at once; the
// update visits only the numbers that can hold a slot, so a long jump costs
// one pass over the ring, never one step per skipped number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/common/ids.hpp"

namespace pelago::streams {

class NackRegister {
public:
    static constexpr std::size_t kSlots = 101;
    // The window spans at most this many numbers below the highest.
    static constexpr SeqNo kWindow = kSlots - 1;
    // A number is asked for at most this many times.
    static constexpr std::uint8_t kMaxNacks = 5;

    struct Slot {
        std::uint8_t received = 0;
        std::uint8_t nacks = 0;
    };

    NackRegister() = default;
    // Active from `highest`, which counts as received (a register made
    // again for an SSRC that had one).
    [[nodiscard]] static NackRegister starting_at(SeqNo highest);

    [[nodiscard]] bool active() const { return active_; }
    [[nodiscard]] SeqNo start() const { return start_; }
    [[nodiscard]] SeqNo max() const { return max_; }

    // Records `seq`; gives whether it was new (not seen before, or above the
    // highest). A number below the window start is not new and changes
    // nothing.
    bool update(SeqNo seq);

    // Whether `n` counts as missing: always for an inactive register, never
    // below the start, always above the highest.
    [[nodiscard]] bool missing(SeqNo n) const;

    // The missing numbers of [from, to), in order, one `next()` at a time.
    class MissingIter {
    public:
        [[nodiscard]] std::optional<SeqNo> next();

    private:
        friend class NackRegister;
        MissingIter(const NackRegister& reg, SeqNo from, SeqNo to) : reg_(&reg), at_(from), to_(to) {}
        const NackRegister* reg_;
        SeqNo at_;
        SeqNo to_;
    };
    [[nodiscard]] MissingIter missing_iter(SeqNo from, SeqNo to) const { return {*this, from, to}; }

    // The slot of `n` when `n` lies in the window.
    [[nodiscard]] const Slot* slot(SeqNo n) const;
    // The same, for the NACK pass to count its asks.
    [[nodiscard]] Slot* slot_mut(SeqNo n);

private:
    [[nodiscard]] Slot& at(SeqNo n) { return ring_[n % kSlots]; }
    [[nodiscard]] const Slot& at(SeqNo n) const { return ring_[n % kSlots]; }

    std::array<Slot, kSlots> ring_{};
    bool active_ = false;
    SeqNo start_ = 0;
    SeqNo max_ = 0;
};

// The spellings the receive path uses.
inline bool nack_register_update(NackRegister& reg, SeqNo seq) { return reg.update(seq); }
[[nodiscard]] inline bool nack_register_missing(const NackRegister& reg, SeqNo n) { return reg.missing(n); }
[[nodiscard]] inline NackRegister::MissingIter nack_register_missing_iter(const NackRegister& reg, SeqNo from,
                                                                          SeqNo to) {
    return reg.missing_iter(from, to);
}

}  // namespace pelago::streams

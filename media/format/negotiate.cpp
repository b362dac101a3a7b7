/*
 * Fits a session's codec list to one remote payload list in passes whose order matters: locked
 * numbers are claimed, unlocked ones reserved, entries matched in list order, and whatever stayed
 * unlocked is moved off claimed numbers. The passes share one record of numbers, so a number taken
 * for one entry is seen by the entries after it. Locks persist in the list, so a later call starts
 * from the numbers earlier calls fixed.
 */
#include "media/format/negotiate.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/format/codec_match.hpp"

namespace pelago {

namespace {

constexpr const char* kParamsLog = "pelago::format::payload_params";
constexpr const char* kConfigLog = "pelago::format::codec_config";
constexpr const char* kExhausted = "Exhausted all PT ranges, inconsistent PayloadParam state";

std::string opt_text(std::optional<Pt> pt) { return pt ? fmt::format("{}", *pt) : std::string("none"); }

// Depends on the order of the Codec enumerators: one inserted before Cn becomes eligible for a RED
// number in adopt.
bool is_plain_audio(Codec c) { return c <= Codec::Cn; }

// What negotiation narrows of a local entry's format from the remote's.
void narrow_format(FormatParams& e, const FormatParams& r, Codec codec) {
    // Leaves at most one of the triple and profile_id set, following whichever form the remote
    // used.
    const auto narrow_ptl = [&](std::optional<ProfileTierLevel>& mine, const std::optional<ProfileTierLevel>& theirs,
                                unsigned (*ordinal)(std::uint8_t)) {
        if (!theirs) {
            mine.reset();
            e.profile_id = r.profile_id;
        } else {
            std::uint8_t level = theirs->level;
            // Levels compare by position, not raw value, and the lower wins: 150 here against a
            // remote 120 gives 120. Tier and profile come from the remote.
            if (mine && ordinal(mine->level) < ordinal(level)) level = mine->level;
            mine = ProfileTierLevel{theirs->tier, theirs->profile, level};
            e.profile_id.reset();
        }
        if (r.sprop_max_don_diff) e.sprop_max_don_diff = r.sprop_max_don_diff;
    };
    switch (codec) {
    case Codec::H265: narrow_ptl(e.h265_ptl, r.h265_ptl, h265_level_ordinal); break;
    case Codec::H266: narrow_ptl(e.h266_ptl, r.h266_ptl, h266_level_ordinal); break;
    case Codec::TelephoneEvent:
        // Absent on both sides becomes an explicit 16; absent here against a remote 11 gives 11.
        e.max_event = std::min<std::uint8_t>(e.max_event.value_or(16), r.max_event.value_or(16));
        break;
    default: break;
    }
}

// The numbers in use during one call. A claimed number is settled; a reserved one is still held by
// an unlocked entry. The sets may overlap at first, when an unlocked entry uses a locked entry's
// number.
class Numbers {
public:
    PtSet claimed;
    PtSet reserved;

    void claim(Pt pt) {
        claimed.set(pt);
        reserved.reset(pt);
    }
    // Reservations do not count, so a remote number may displace an unlocked entry, which is
    // renumbered at its own turn.
    [[nodiscard]] bool is_claimed(Pt pt) const { return claimed.test(pt); }
    [[nodiscard]] std::optional<Pt> next() const { return next_free_pt(claimed, reserved); }
};

// Returns a pointer into remote, or null when nothing fits. On equal scores the later remote entry
// wins, because of the >= below.
const PayloadParams* best_match(const PayloadParams& local, std::span<const PayloadParams> remote) {
    const PayloadParams* best = nullptr;
    unsigned best_score = 0;
    for (const auto& r : remote) {
        const auto score = match_score(local, r);
        if (score && (!best || *score >= best_score)) {
            best = &r;
            best_score = *score;
        }
    }
    return best;
}

void warn_locked_changes(const PayloadParams& e, const PayloadParams& r) {
    if (e.pt != r.pt) HLOG_WARN(kParamsLog, halvern::log::format("Ignore remote PT change {} => {}", e.pt, r.pt));
    if (e.resend != r.resend) {
        HLOG_WARN(kParamsLog,
                  fmt::format("Ignore remote PT RTX change {} => {}", opt_text(e.resend), opt_text(r.resend)));
    }
    if (e.red != r.red) {
        HLOG_WARN(kParamsLog, halvern::log::format("Ignore remote PT RED change {} => {}", opt_text(e.red), opt_text(r.red)));
    }
}

// Takes the remote's numbers for an unlocked entry it matched.
std::expected<void, std::string> adopt(PayloadParams& e, const PayloadParams& r, bool recv_only, Numbers& n) {
    // When sending, the caller has already turned away a claimed r.pt, so the plain assignment
    // cannot collide. When receiving, a conflict falls back to the entry's own number, then to a
    // free one.
    if (recv_only) {
        if (!n.is_claimed(r.pt)) {
            e.pt = r.pt;
        } else {
            // With 96 locked elsewhere and this entry at 96 with RTX 101, a remote 96 with RTX 97
            // ends at 97, the first number neither claimed nor reserved.
            if (n.is_claimed(e.pt)) {
                const auto free = n.next();
                if (!free) return std::unexpected(std::string(kExhausted));
                e.pt = *free;
            }
            HLOG_DEBUG(kParamsLog, halvern::log::format("Remapped conflicting PT {} => {} for codec {}", r.pt, e.pt,
                                               codec_name(e.spec.codec)));
        }
    } else {
        e.pt = r.pt;
    }
    // Claimed before RTX and RED are looked at, so a remote that repeats its payload number there
    // meets a conflict.
    n.claim(e.pt);

    if (!r.resend) {
        e.resend.reset();
    } else if (!n.is_claimed(*r.resend)) {
        e.resend = r.resend;
    } else if (recv_only) {
        // In the example above, 97 has just become the payload type, so the entry keeps its RTX
        // 101.
        if (!e.resend || n.is_claimed(*e.resend)) {
            const auto free = n.next();
            if (!free) return std::unexpected(std::string(kExhausted));
            e.resend = *free;
        }
        HLOG_DEBUG(kParamsLog, halvern::log::format("Remapped conflicting RTX PT {} => {}", *r.resend, *e.resend));
    } else {
        // Another entry holds the remote's RTX number: this one goes without.
        HLOG_DEBUG(kParamsLog, halvern::log::format("Conflicting remote RTX PT {}; dropping it", *r.resend));
        e.resend.reset();
    }
    if (e.resend) n.claim(*e.resend);

    if (!(r.red && e.red && is_plain_audio(e.spec.codec))) {
        e.red.reset();
    } else if (!n.is_claimed(*r.red)) {
        e.red = r.red;
        n.claim(*e.red);
    } else if (recv_only) {
        // Running out of numbers costs just the RED here; for the payload type or RTX it fails the
        // call.
        if (const auto free = n.next()) {
            HLOG_DEBUG(kParamsLog, halvern::log::format("Remapped conflicting RED PT {} => {}", *r.red, *free));
            e.red = *free;
            n.claim(*free);
        } else {
            HLOG_DEBUG(kParamsLog, "No free PT for RED; dropping it");
            e.red.reset();
        }
    } else {
        HLOG_DEBUG(kParamsLog, halvern::log::format("Conflicting remote RED PT {}; dropping it", *r.red));
        e.red.reset();
    }
    e.locked = true;
    return {};
}

// Moves an entry no line matched off numbers that became taken.
std::expected<void, std::string> move_unmatched(PayloadParams& e, Numbers& n) {
    // An unclaimed number is kept, and its reservation already stops next() from handing it out.
    if (n.is_claimed(e.pt)) {
        const auto free = n.next();
        if (!free) return std::unexpected(std::string(kExhausted));
        HLOG_DEBUG(kConfigLog, halvern::log::format("Reassigned PT {} => {}", e.pt, *free));
        e.pt = *free;
        n.claim(*free);
    }
    if (e.red && n.is_claimed(*e.red)) {
        if (const auto free = n.next()) {
            HLOG_DEBUG(kConfigLog, halvern::log::format("Reassigned RED PT {} => {}", *e.red, *free));
            e.red = *free;
            n.claim(*free);
        } else {
            HLOG_DEBUG(kConfigLog, "No free PT for RED; dropping it");
            e.red.reset();
        }
    }
    if (e.resend && n.is_claimed(*e.resend)) {
        const auto free = n.next();
        if (!free) return std::unexpected(std::string(kExhausted));
        HLOG_DEBUG(kConfigLog, halvern::log::format("Reassigned RTX PT {} => {}", *e.resend, *free));
        e.resend = *free;
        n.claim(*free);
    }
    return {};
}

}  // namespace

// Range order is preference order. The ranges hold 32 + 16 + 2 + 37 = 87 numbers.
std::optional<Pt> next_free_pt(const PtSet& claimed, const PtSet& reserved) {
    constexpr std::array<std::pair<Pt, Pt>, 4> kRanges{{{96, 127}, {80, 95}, {77, 78}, {35, 71}}};
    for (const auto& [lo, hi] : kRanges) {
        for (unsigned pt = lo; pt <= hi; ++pt) {
            if (!claimed.test(pt) && !reserved.test(pt)) return static_cast<Pt>(pt);
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> update_payload_params(CodecConfig& config, std::span<const PayloadParams> remote,
                                                       bool recv_only) {
    Numbers n;
    for (const auto& e : config) {
        if (!e.locked) continue;
        for (const std::optional<Pt> pt : {std::optional<Pt>(e.pt), e.resend, e.red}) {
            if (!pt) continue;
            // Also trips when one locked entry repeats a number within itself, such as an RTX
            // equal to its payload type.
            if (n.is_claimed(*pt)) return std::unexpected(fmt::format("Pt locked multiple times: {}", *pt));
            n.claimed.set(*pt);
        }
    }
    // Collected for the whole list before matching, so an early entry's replacement cannot land on
    // a later entry's number.
    for (const auto& e : config) {
        if (e.locked) continue;
        for (const std::optional<Pt> pt : {std::optional<Pt>(e.pt), e.resend, e.red}) {
            if (pt) n.reserved.set(*pt);
        }
    }

    for (auto& e : config) {
        const PayloadParams* r = best_match(e, remote);
        if (!r) continue;
        // Where we send, the remote's number is the one we must use; when an
        // entry already holds it this entry cannot, and stays unmatched.
        if (!e.locked && !recv_only && n.is_claimed(r->pt)) {
            HLOG_DEBUG(kParamsLog, halvern::log::format("Conflicting remote PT {} for codec {}; left unmatched", r->pt,
                                               codec_name(e.spec.codec)));
            continue;
        }
        if (!e.locked) e.fb_transport_cc = e.fb_transport_cc && r->fb_transport_cc;
        // Runs for locked entries too: their format keeps narrowing with later lines while their
        // numbers stay.
        narrow_format(e.spec.format, r->spec.format, e.spec.codec);
        if (e.locked) {
            if (!recv_only) warn_locked_changes(e, *r);
            continue;
        }
        if (auto done = adopt(e, *r, recv_only, n); !done) return done;
    }

    // Waits until matching is over, since a later match may claim a number that an earlier
    // unmatched entry holds. Changes made before a failure stay in config.
    for (auto& e : config) {
        if (e.locked) continue;
        if (auto done = move_unmatched(e, n); !done) return done;
    }
    return {};
}

}  // namespace pelago

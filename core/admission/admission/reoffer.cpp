/*
 * Handles what happens to a session after its first offer: a renewed offer, its end, the removal
 * of its key, and the count that feeds the trust window. All of it works on the admission's
 * `requested` map, where the first offer left the fingerprint and proof that a re-offer is
 * compared with. Whatever drops a session from the map hands on the window count afterwards, so
 * listeners see the number without it.
 */
#include <algorithm>

#include "base/log/log.hpp"
#include "core/admission/admission/admission.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"

namespace halvern::core::admission {

// An empty outcome lets the session go on; a verdict in it ends the session. This function changes
// nothing in the admission, so removing an ended session is left to session_ended.
ReofferOutcome decide_reoffer(const Admission& a, std::string_view session, std::string_view sdp,
                              const std::optional<base::json::Value>& proof) {
    auto found = a.requested.find(session);
    if (found == a.requested.end()) {
        HLOG_WARN(kAdmissionTarget, "admission: a re-offer of an unknown session", {"session", session});
        return {verdict("fingerprint_changed")};
    }
    const RequestedSession& s = found->second;
    const auto fp = vk::sdp_fingerprint(sdp);
    // Three cases end alike: the SDP yields no usable fingerprint, none was read from the first
    // offer, or the two differ. Without the `fingerprint_read` test a default fingerprint could
    // take part in the comparison.
    if (!fp || !s.fingerprint_read || *fp != s.fingerprint) {
        HLOG_DEBUG(kAdmissionTarget, "admission: re-offer: the fingerprint is not the session's; fingerprint_changed",
                   {"session", session}, {"usable", fp.has_value()}, {"remembered", s.fingerprint_read});
        return {verdict("fingerprint_changed")};
    }
    if (!s.proved) {
        if (proof) {
            HLOG_DEBUG(kAdmissionTarget, "admission: re-offer: a proof in an unsigned session is ignored",
                       {"session", session});
        }
    } else if (proof) {
        const auto parsed = vk::parse_offer_proof(*proof);
        // A proof sent again must name the same key and the same PC nonce as the first. A signed
        // session may also re-offer without a proof, since the fingerprint has matched already.
        if (!parsed || !same_key(parsed->key_id, s.proved->key_id) || parsed->nonce_pc != s.proved->nonce) {
            HLOG_DEBUG(kAdmissionTarget, "admission: re-offer: another proof in a signed session; proof_mismatch",
                       {"session", session}, {"kid", vk::short_kid(s.proved->key_id.text)});
            return {verdict("proof_invalid", "proof_mismatch")};
        }
    }
    HLOG_DEBUG(kAdmissionTarget, "admission: re-offer: continue", {"session", session});
    return {};
}

std::optional<AdmissionMode> refusal_key_mode(const vk::ViewerKeyStore* store, std::string_view reason) {
    if (!is_refusal_code(reason)) return std::nullopt;
    return trusted::admission_mode(store);
}

void session_ended(Admission& a, std::string_view session) {
    if (auto found = a.requested.find(session); found != a.requested.end()) {
        a.requested.erase(found);
        HLOG_DEBUG(kAdmissionTarget, "admission: session ended", {"session", session});
    }
    // A write in flight cannot be called back, so its entry stays under its ticket and is only
    // marked. Skipping entries already detached keeps a second end of the same session from
    // logging them again.
    for (auto& [ticket, w] : a.waiting_writes) {
        if (w.detached || w.session != session) continue;
        w.detached = true;
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: the ended session's write is still in flight; detached (it answers no session when it "
                   "lands)",
                   {"session", session}, {"ticket", ticket});
    }
    // Called even for a session that was not in the map, and after the erase so that the count
    // leaves it out.
    a.hand_on_window_count(session);
}

std::vector<EndedSession> end_sessions_of_removed_keys(Admission& a, const std::vector<vk::KeyId>& removed) {
    std::vector<EndedSession> ended;
    for (auto it = a.requested.begin(); it != a.requested.end();) {
        const auto& proved = it->second.proved;
        // A session without a proved key never matches, so unsigned sessions survive any removal.
        const bool gone = proved && std::ranges::any_of(removed, [&](const vk::KeyId& k) {
                              return same_key(k, proved->key_id);
                          });
        if (!gone) {
            ++it;
            continue;
        }
        HLOG_DEBUG(kAdmissionTarget, "admission: the session's key was removed; ending it", {"session", it->first});
        // The id is copied out before the erase, which destroys the map entry holding it; erase
        // then returns the next valid iterator.
        ended.push_back({it->first, verdict("key_revoked")});
        it = a.requested.erase(it);
    }
    // `requested` is ordered by the ids' bytes already; kept explicit.
    std::ranges::sort(ended, {}, &EndedSession::session);
    // Handed on once for the whole removal rather than per session, and therefore without naming
    // one.
    a.hand_on_window_count();
    return ended;
}

std::uint64_t count_unknown_sessions(Admission& a, const std::vector<std::string>& running) {
    const auto unknown = static_cast<std::uint64_t>(
        std::ranges::count_if(running, [&](const std::string& id) { return !a.requested.contains(id); }));
    if (unknown != a.unknown_sessions) {
        HLOG_DEBUG(kAdmissionTarget, "admission: sessions the admission does not know (they count against the window)",
                   {"was", a.unknown_sessions}, {"unknown", unknown});
    }
    // The number replaces the former one, so repeated calls with the same list do not add up.
    a.unknown_sessions = unknown;
    return a.window_count();
}

}  // namespace halvern::core::admission

// The output step: one `Output` per call, taken from the session's parts in
// a fixed order (ICE events, DTLS, SCTP, the bandwidth estimate, the media
// session's marks, received frames, statistics, ICE datagrams, datagrams on
// the send address), and with nothing to give the earliest timer of all.

#include <fmt/format.h>

#include "base/overload.hpp"
#include "media/common/log.hpp"
#include "media/dtls/fingerprint.hpp"
#include "media/rtc/rtc.hpp"
#include "media/srtp/profile.hpp"

namespace pelago {

namespace {

// The DTLS datagram size the connection is made with; a larger datagram is
// sent all the same, with a warning.
constexpr std::size_t kDtlsMaxDatagram = 1200;

}  // namespace

std::expected<Output, RtcError> Rtc::poll_output() {
    // The passes write straight into what is returned: a datagram is not
    // moved from one wrapper into the next on its way out. It starts as an
    // empty `Transmit`, the one start GCC does not build by clearing all of
    // the result's 400 bytes first.
    std::expected<Output, RtcError> result{std::in_place, Transmit{}};
    for (;;) {
        auto pass = output_pass(*result);
        if (!pass) {
            result = std::unexpected(std::move(pass.error()));
            return result;
        }
        if (*pass == Pass::Output) break;
    }
    if (auto* t = std::get_if<Transmit>(&*result)) {
        peer_bytes_tx_ += t->contents.size();
        PELAGO_TRACE(kRtcTarget, config_.log_session, fmt::format("OUT {}", to_string(*t)));
    } else if (auto* e = std::get_if<Event>(&*result)) {
        if (logs_at_trace(*e)) {
            PELAGO_TRACE(kRtcTarget, config_.log_session, to_string(*e));
        } else {
            PELAGO_DEBUG(kRtcTarget, config_.log_session, to_string(*e));
        }
    }
    return result;
}

std::expected<Rtc::Pass, RtcError> Rtc::output_pass(Output& out) {
    auto give = [&out](auto&& value) {
        out = std::forward<decltype(value)>(value);
        return Pass::Output;
    };
    if (state_ == RtcState::Closed) return give(Timeout{not_happening()});
    if (auto e = poll_ice_events()) return give(Event{std::move(*e)});
    {
        auto d = poll_dtls();
        if (!d) return std::unexpected(std::move(d.error()));
        if (*d) return give(Event{std::move(**d)});
    }
    if (sctp_.state() != SctpTransportState::Uninited) {
        auto s = poll_sctp(out);
        if (!s) return std::unexpected(std::move(s.error()));
        if (*s) return **s;
    }
    if (session_.estimator) {
        if (auto e = poll_bandwidth_estimate()) return give(Event{std::move(*e)});
    }
    if (srtp_keyed()) {
        if (auto e = poll_session_event(session_)) return give(Event{std::move(*e)});
    }
    {
        auto frame = pop_depacketized(session_, current_time_);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (*frame) return give(Event{std::move(**frame)});
    }
    if (stats_ && !stats_->events.empty()) {
        out = std::move(stats_->events.front());
        stats_->events.pop_front();
        return Pass::Output;
    }
    if (auto t = ice_.poll_transmit(current_time_, ice_buffer_)) {
        out.emplace<Transmit>(t->proto, t->source, t->destination,
                              std::vector<std::uint8_t>(t->contents.begin(), t->contents.end()));
        return Pass::Output;
    }
    if (!send_address_) {
        // Feedback made before a path exists is never sent.
        clear_feedback_queues(session_);
    } else {
        std::optional<std::vector<std::uint8_t>> datagram;
        if (!dtls_queue_.empty()) {
            datagram = std::move(dtls_queue_.front());
            dtls_queue_.pop_front();
        } else {
            datagram = poll_packet(session_, current_time_, time_base_);
        }
        if (datagram) {
            out.emplace<Transmit>(send_address_->proto, send_address_->source, send_address_->destination,
                                  std::move(*datagram));
            return Pass::Output;
        }
    }
    return give(next_timeout());
}

void Rtc::give_back(std::vector<std::uint8_t>&& sent) { rtc::give_back_datagram(session_.send_buffer, std::move(sent)); }

// --- ICE ---------------------------------------------------------------------

void Rtc::path_restored() {
    // What waited for the path need not sit behind a retransmission timer
    // that backed off while the path was down.
    if (auto* a = sctp_.association()) a->retransmit_now(current_time_);
}

std::optional<Event> Rtc::poll_ice_events() {
    while (auto e = ice_.poll_event()) {
        if (auto* s = std::get_if<ice::event::StateChanged>(&*e)) {
            using St = ice::IceConnectionState;
            if (s->state == St::Disconnected) {
                ice_disconnected_ = true;
            } else if ((s->state == St::Connected || s->state == St::Completed) && ice_disconnected_) {
                ice_disconnected_ = false;
                path_restored();
            }
            return event::IceConnectionStateChange{s->state};
        }
        if (auto* n = std::get_if<ice::event::PairNominated>(&*e)) {
            PELAGO_DEBUG(kRtcTarget, config_.log_session,
                         fmt::format("ICE nominated send from: {} to: {} with protocol {}", n->local.to_string(),
                                     n->remote.to_string(), ice::to_debug(n->proto)));
            send_address_ = SendAddress{n->proto, n->local, n->remote};
            if (consent_lost_) {
                consent_lost_ = false;
                path_restored();
            }
            continue;
        }
        if (auto* l = std::get_if<ice::event::RemoteAddressLearned>(&*e)) {
            PELAGO_DEBUG(kRtcTarget, config_.log_session,
                         fmt::format("ICE remote address: {}/{}", l->addr.to_string(), ice::to_debug(l->proto)));
            continue;
        }
        if (auto* c = std::get_if<ice::event::ConsentLost>(&*e)) {
            if (send_address_ && send_address_->destination == c->remote && send_address_->source == c->local &&
                send_address_->proto == c->proto) {
                PELAGO_DEBUG(kRtcTarget, config_.log_session,
                             fmt::format("ICE consent lost, no send address until the next nomination: {}",
                                         c->remote.to_string()));
                send_address_.reset();
                consent_lost_ = true;
            }
            continue;
        }
        // New local credentials after a restart: the offer step reads them
        // from the agent.
    }
    return std::nullopt;
}

// --- DTLS ----------------------------------------------------------------------

void Rtc::queue_dtls_datagram(std::span<const std::uint8_t> bytes) {
    if (dtls_queue_.size() >= config_.dtls_queue_limit && !dtls_queue_.empty()) {
        dtls_queue_.pop_front();
        ++dtls_queue_dropped_;
    }
    dtls_queue_.emplace_back(bytes.begin(), bytes.end());
}

std::expected<std::optional<Event>, RtcError> Rtc::poll_dtls() {
    if (dtls_timeout_ && *dtls_timeout_ <= current_time_) {
        dtls_timeout_.reset();
        if (dtls_client_) {
            if (auto ok = dtls_.handle_timeout(current_time_); !ok) {
                state_ = RtcState::Closed;
                return std::unexpected(RtcError::dtls(dtls::DtlsError::from_impl(ok.error())));
            }
        }
    }
    if (!dtls_client_) {
        dtls_timeout_ = not_happening();
        return std::optional<Event>{};
    }
    bool connected_now = false;
    for (;;) {
        auto d = dtls_.poll_transmit(current_time_, dtls_buffer_);
        if (!d) {
            return std::unexpected(RtcError::dtls(dtls::DtlsError::io(
                IoError(fmt::format("Unexpected DTLS output: {}", dtls::describe(d.error()))))));
        }
        if (*d) {
            const auto bytes = **d;
            if (bytes.size() > kDtlsMaxDatagram) {
                PELAGO_WARN("pelago::dtls", config_.log_session,
                            fmt::format("DTLS above MTU {}: {}", kDtlsMaxDatagram, bytes.size()));
            }
            queue_dtls_datagram(bytes);
            // Due at once: the next pass runs the timer and drains again.
            dtls_timeout_ = already_happened();
            break;
        }
        auto e = dtls_.poll_event();
        if (!e) {
            dtls_timeout_ = dtls_.poll_timeout();
            break;
        }
        if (auto* cert = std::get_if<dtls::event::PeerCertificate>(&*e)) {
            if (auto ok = check_peer_certificate(cert->der); !ok) return std::unexpected(std::move(ok.error()));
        } else if (auto* keys = std::get_if<dtls::event::SrtpKeying>(&*e)) {
            key_srtp(keys->material);
        } else if (std::holds_alternative<dtls::event::HandshakeComplete>(*e)) {
            if (!dtls_connected_) {
                PELAGO_DEBUG(kRtcTarget, config_.log_session, "DTLS connected");
                dtls_connected_ = true;
                connected_now = true;
            }
        } else if (auto* data = std::get_if<dtls::event::ApplicationData>(&*e)) {
            sctp_.handle_input(current_time_, data->bytes);
        } else if (std::holds_alternative<dtls::event::PeerClosed>(*e)) {
            if (auto ok = close_step(); !ok) return std::unexpected(std::move(ok.error()));
            return std::optional<Event>{event::Closed{}};
        }
    }
    if (connected_now) return std::optional<Event>{event::Connected{}};
    return std::optional<Event>{};
}

std::expected<std::optional<Event>, RtcError> Rtc::check_peer_certificate(std::span<const std::uint8_t> der) {
    PELAGO_DEBUG(kRtcTarget, config_.log_session, "DTLS verify remote fingerprint");
    if (!peer_fingerprint_) {
        state_ = RtcState::Closed;
        return std::unexpected(RtcError::remote_sdp("no a=fingerprint before dtls"));
    }
    if (fingerprint_verification_) {
        const dtls::Fingerprint expected{peer_fingerprint_->hash_func.str(), peer_fingerprint_->bytes};
        if (!dtls::fingerprint_matches(expected, der)) {
            state_ = RtcState::Closed;
            return std::unexpected(RtcError::remote_sdp("remote fingerprint no match"));
        }
    } else {
        PELAGO_DEBUG(kRtcTarget, config_.log_session, "DTLS fingerprint verification disabled");
    }
    return std::optional<Event>{};
}

void Rtc::key_srtp(const dtls::KeyingMaterial& material) {
    const auto name = dtls::srtp_profile_name(material.profile());
    PELAGO_DEBUG(kRtcTarget, config_.log_session, fmt::format("DTLS set SRTP keying material and profile: {}", name));
    const auto profile = srtp::srtp_profile_from_name(name);
    if (!profile) return;  // DTLS offers only profiles SRTP has
    const bool client = dtls_client_.value_or(false);
    session_.srtp_rx = srtp::new_srtp_context(*profile, material.bytes(), client ? srtp::KeyingHalf::Server : srtp::KeyingHalf::Client);
    session_.srtp_tx = srtp::new_srtp_context(*profile, material.bytes(), client ? srtp::KeyingHalf::Client : srtp::KeyingHalf::Server);
}

// --- SCTP ------------------------------------------------------------------------

std::expected<std::optional<Rtc::Pass>, RtcError> Rtc::poll_sctp(Output& out) {
    using Result = std::optional<Pass>;
    auto give = [&out](Event&& e) {
        out = std::move(e);
        return Result{Pass::Output};
    };
    while (auto ev = sctp_.poll()) {
        if (auto* t = std::get_if<sctp_event::Transmit>(&*ev)) {
            if (t->packets.empty()) continue;
            std::optional<dtls::DtlsError> refused;
            if (!dtls_client_) {
                refused = dtls::DtlsError::io(dtls::would_block_error());
            } else if (auto ok = dtls_.write(t->packets.front()); !ok) {
                refused = ok.error().kind == dtls::DtlsImplError::Kind::WouldBlock
                              ? dtls::DtlsError::io(dtls::would_block_error())
                              : dtls::DtlsError::from_impl(ok.error());
            }
            if (!refused) {
                t->packets.erase(t->packets.begin());
                if (!t->packets.empty()) sctp_.push_back_transmit(std::move(t->packets));
                return Result{Pass::RunAgain};
            }
            if (refused->is_would_block()) {
                sctp_.push_back_transmit(std::move(t->packets));
                return Result{};
            }
            if (state_ == RtcState::Closing) {
                PELAGO_DEBUG(kRtcTarget, config_.log_session,
                             fmt::format("Dropping SCTP transmit while closing after DTLS error: {}", refused->text()));
                t->packets.erase(t->packets.begin());
                if (!t->packets.empty()) sctp_.push_back_transmit(std::move(t->packets));
                return Result{Pass::RunAgain};
            }
            return std::unexpected(RtcError::dtls(std::move(*refused)));
        }
        if (auto* o = std::get_if<sctp_event::Open>(&*ev)) {
            const auto id = channels_.channel_id_for_stream(o->id);
            return give(event::ChannelOpen{id, std::move(o->label)});
        }
        if (auto* c = std::get_if<sctp_event::Close>(&*ev)) {
            if (auto id = channels_.channel_of_stream(c->id)) {
                channels_.release_channel_slot(*id, c->reset_pending);
                return give(event::ChannelClose{*id});
            }
            PELAGO_WARN(kRtcTarget, config_.log_session, fmt::format("Drop ChannelClose event for id: {}", c->id));
            continue;
        }
        if (auto* d = std::get_if<sctp_event::Data>(&*ev)) {
            if (auto id = channels_.channel_of_stream(d->id)) {
                return give(event::ChannelData{*id, d->binary, std::move(d->data)});
            }
            PELAGO_WARN(kRtcTarget, config_.log_session, fmt::format("Drop ChannelData event for id: {}", d->id));
            continue;
        }
        if (auto* b = std::get_if<sctp_event::BufferedAmountLow>(&*ev)) {
            if (auto id = channels_.channel_of_stream(b->id)) {
                return give(event::ChannelBufferedAmountLow{*id});
            }
            PELAGO_WARN(kRtcTarget, config_.log_session, fmt::format("Drop BufferedAmountLow for id: {}", b->id));
            continue;
        }
        if (std::holds_alternative<sctp_event::AssociationLost>(*ev)) {
            if (auto ok = close_step(); !ok) return std::unexpected(std::move(ok.error()));
            return give(event::Closed{});
        }
        // StreamResetComplete: nothing to tell the owner.
    }
    return Result{};
}

// --- Bandwidth estimate -------------------------------------------------------------

std::optional<Event> Rtc::poll_bandwidth_estimate() {
    auto& slot = *session_.estimator;
    const bool can_probe = session_.srtp_tx && padding_target(session_) != nullptr;
    const auto report = estimate_report(slot);
    using Twcc = event::EgressBitrateEstimate::Twcc;
    if (can_probe && (!last_twcc_ || !last_twcc_->can_probe)) {
        if (!slot.send_target) return std::nullopt;
        last_twcc_ = Twcc{*slot.send_target, true};
        return event::EgressBitrateEstimate{*last_twcc_};
    }
    if (can_probe) {
        if (!report) return std::nullopt;
        last_twcc_ = Twcc{*report, true};
        return event::EgressBitrateEstimate{*last_twcc_};
    }
    if (last_twcc_ && last_twcc_->can_probe) {
        last_twcc_->can_probe = false;
        return event::EgressBitrateEstimate{*last_twcc_};
    }
    return std::nullopt;
}

// --- Timeout -------------------------------------------------------------------------

Timeout Rtc::next_timeout() {
    std::optional<Instant> t;
    auto take = [&t](std::optional<Instant> c) {
        if (c && (!t || *c < *t)) t = c;
    };
    take(dtls_timeout_);
    take(ice_.poll_timeout());
    take(next_stream_timeout(session_, current_time_, time_base_));
    take(sctp_.poll_timeout());
    take(channels_.poll_timeout());
    if (stats_ && stats_->last) take(*stats_->last + stats_->interval);
    Instant at = t.value_or(not_happening());
    if (at < current_time_) at = current_time_;
    if (state_ == RtcState::Closing && dtls_close_sent_ && dtls_queue_.empty() && dtls_.is_closed() &&
        session_.closing && session_.feedback_tx.empty()) {
        state_ = RtcState::Closed;
        return Timeout{not_happening()};
    }
    return Timeout{at};
}

}  // namespace pelago

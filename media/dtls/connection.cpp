/*
 * Runs one DTLS connection over OpenSSL without a socket or a clock of its own: datagrams and
 * instants come in as arguments, while output, events and the next deadline are polled. Received
 * bytes pass through an in-memory channel behind a BIO into OpenSSL, and the records it writes
 * wait in the same channel until poll_transmit copies them out. The owner calls start first, then
 * handle_receive with input and handle_timeout when poll_timeout says so. Handshake results and
 * application data wait in members for poll_event. A fatal error stays in failure_, and later
 * reads and writes return it.
 */
#include "media/dtls/connection.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "media/common/log.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/detail/certificate_impl.hpp"
#include "media/dtls/detail/datagram_bio.hpp"
#include "media/dtls/detail/openssl_error.hpp"
#include "media/dtls/detail/openssl_ptr.hpp"
#include "media/dtls/detail/openssl_time.hpp"
#include "media/dtls/detail/provider_state.hpp"

namespace pelago::dtls {

namespace {

using Kind = DtlsImplError::Kind;

// RFC 5764 section 4.2.
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";
// The largest plaintext of one record (RFC 6347 section 4.1, after RFC 5246).
constexpr std::size_t kMaxRecordPlaintext = 16384;

// For a call that cannot be served: the caller gets the error and failure_ stays unset, whereas
// Impl::fail ends the connection for good.
std::unexpected<DtlsImplError> refuse(Kind kind, std::string message) {
    return std::unexpected(DtlsImplError{kind, std::move(message)});
}

// OpenSSL takes SRTP profiles as names joined by colons in order of preference, so two entries
// give "first:second".
std::string profile_list(const std::vector<SrtpProfile>& profiles) {
    std::string out;
    for (SrtpProfile p : profiles) {
        if (!out.empty()) out += ':';
        out += srtp_profile_name(p);
    }
    return out;
}

// Every call into OpenSSL runs inside one: OpenSSL sees the caller's
// instant as the time, and starts with an empty error queue so that the
// errors read afterwards are this call's. (Clearing an empty queue costs
// more than looking at it, and it is nearly always empty.)
class OpenSslCall {
public:
    explicit OpenSslCall(Instant now) : time_(now) {
        if (ERR_peek_error() != 0) ERR_clear_error();
    }

private:
    detail::OpenSslTimeScope time_;
};

}  // namespace

class DtlsConnection::Impl {
public:
    Impl(std::shared_ptr<const CryptoProvider::State> provider, DtlsCert cert, const DtlsConfig& config,
         Instant now)
        : provider_(std::move(provider)), cert_(std::move(cert)), config_(config), channel_(config.mtu),
          last_now_(now) {}

    [[nodiscard]] std::expected<void, DtlsImplError> init() {
        if (!provider_->bio_method) return refuse(Kind::Setup, "no BIO method");
        ssl_.reset(SSL_new(cert_.impl().ctx.get()));
        if (!ssl_) return refuse(Kind::Setup, detail::take_openssl_errors("SSL_new"));
        // The BIO keeps the address of channel_, so an Impl must stay where it is in memory.
        // Holding it by unique_ptr lets a DtlsConnection move without moving the channel.
        detail::BioPtr bio = detail::make_datagram_bio(provider_->bio_method.get(), &channel_);
        if (!bio) return refuse(Kind::Setup, detail::take_openssl_errors("BIO_new"));
        // One BIO both ways; the SSL takes over its one reference.
        SSL_set_bio(ssl_.get(), bio.get(), bio.get());
        // Without the release, BioPtr would free a BIO that the SSL now owns.
        static_cast<void>(bio.release());
        if (SSL_set_mtu(ssl_.get(), static_cast<long>(config_.mtu)) <= 0) {
            return refuse(Kind::Setup, "MTU " + std::to_string(config_.mtu) + " is below what DTLS needs");
        }
        // SSL_set_tlsext_use_srtp answers 0 on success.
        if (config_.srtp_profiles.empty() ||
            SSL_set_tlsext_use_srtp(ssl_.get(), profile_list(config_.srtp_profiles).c_str()) != 0) {
            return refuse(Kind::Setup, detail::take_openssl_errors("SRTP profiles"));
        }
        return {};
    }

    // Sets the role and the deadline but produces no flight. A client's first one comes from the
    // next handle_receive, where an empty datagram is enough to drive the handshake.
    std::expected<void, DtlsImplError> start(DtlsRole role, Instant now) {
        if (role_) return refuse(Kind::AlreadyStarted, "DTLS already started");
        advance(now);
        role_ = role;
        // With the default timeout of 30 s, a start at 100 s gives 130 s; later traffic does not
        // push this back.
        handshake_deadline_ = last_now_ + config_.handshake_timeout;
        if (role == DtlsRole::Client) {
            SSL_set_connect_state(ssl_.get());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
        PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS start", {"role", role_name(role)});
        return {};
    }

    std::expected<void, DtlsImplError> handle_receive(Instant now, std::span<const std::uint8_t> datagram) {
        if (!role_) return refuse(Kind::NotStarted, "DTLS not started");
        if (failure_) return std::unexpected(*failure_);
        advance(now);
        // After the peer's close_notify nothing further is read; after our
        // own, the peer's data and its close_notify still are. A handshake
        // abandoned by `close` reads nothing.
        if (peer_closed_ || (close_requested_ && !handshake_done_)) return {};
        std::expected<void, DtlsImplError> result;
        {
            // The braces end this scope before refresh_retransmit opens one of its own.
            OpenSslCall call(last_now_);
            if (!datagram.empty()) channel_.lend_incoming(datagram);
            result = drive();
            // A span owns nothing, so the channel has to let go of the lent bytes before the
            // caller gets control back and may reuse them.
            channel_.drop_incoming();
            channel_.finish_datagram();
        }
        // Driving the handshake may have started, moved or stopped OpenSSL's timer, so the instant
        // kept for poll_timeout is read anew.
        refresh_retransmit();
        return result;
    }

    std::expected<void, DtlsImplError> handle_timeout(Instant now) {
        if (!role_) return {};
        advance(now);
        // A failure met in another call, such as write, is repeated here. Marking it as reported
        // stops poll_timeout from asking for an immediate call again.
        if (failure_) {
            failure_reported_ = true;
            return std::unexpected(*failure_);
        }
        if (handshake_done_ || close_requested_) return {};
        // Tested before the retransmission: when both are due, the connection fails and sends no
        // further flight.
        if (last_now_ >= handshake_deadline_) {
            failure_reported_ = true;
            return fail(Kind::HandshakeTimeout,
                        "DTLS handshake timed out after " +
                            std::to_string(halvern::base::to_ms(config_.handshake_timeout)) + " ms");
        }
        if (retransmit_at_ && last_now_ >= *retransmit_at_) {
            int r;
            {
                OpenSslCall call(last_now_);
                // Answers 1 after resending a flight, 0 when OpenSSL finds its timer not yet due,
                // and a negative value on failure.
                r = DTLSv1_handle_timeout(ssl_.get());
                channel_.finish_datagram();
                if (r < 0) {
                    failure_reported_ = true;
                    return fail(Kind::Handshake, detail::take_openssl_errors("DTLS retransmission failed"));
                }
            }
            if (r > 0) PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS retransmit flight");
            refresh_retransmit();
        }
        return {};
    }

    std::expected<std::optional<std::span<const std::uint8_t>>, output::BufferTooSmall> poll_transmit(
        Instant now, std::span<std::uint8_t> buffer) {
        advance(now);
        if (!channel_.has_outgoing()) return std::nullopt;
        const auto& datagram = channel_.front_outgoing();
        if (datagram.size() > buffer.size()) {
            // datagram refers to the queue's front entry, so its size is taken before the pop. The
            // pop drops this datagram, and the next call moves on to the one behind it.
            const output::BufferTooSmall refused{datagram.size(), buffer.size()};
            channel_.pop_outgoing();
            return std::unexpected(refused);
        }
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        // This view is into the caller's buffer, so it stays valid after the queue entry is gone.
        const auto written = buffer.first(datagram.size());
        channel_.pop_outgoing();
        return written;
    }

    // The order is fixed: certificate, keys, completion, application data, closure. An owner can
    // therefore examine the certificate before it uses the keys, and data that arrived in the same
    // datagram as the last handshake message is seen after HandshakeComplete.
    std::optional<DtlsEvent> poll_event() {
        if (peer_cert_pending_) {
            peer_cert_pending_ = false;
            return event::PeerCertificate{std::move(peer_cert_)};
        }
        if (keying_) {
            KeyingMaterial material = std::move(*keying_);
            // Moving out of an optional leaves it engaged; without the reset the next call would
            // report the keys again.
            keying_.reset();
            return event::SrtpKeying{std::move(material)};
        }
        if (complete_pending_) {
            complete_pending_ = false;
            return event::HandshakeComplete{};
        }
        if (!app_data_.empty()) {
            std::vector<std::uint8_t> record = std::move(app_data_.front());
            app_data_.pop_front();
            return event::ApplicationData{std::move(record)};
        }
        if (peer_closed_pending_) {
            peer_closed_pending_ = false;
            return event::PeerClosed{};
        }
        return std::nullopt;
    }

    // Only not_happening becomes an empty optional. already_happened goes out as it is and asks
    // the owner for a call at once.
    [[nodiscard]] std::optional<Instant> poll_timeout() const {
        const Instant at = next_timeout();
        if (at == not_happening()) return std::nullopt;
        return at;
    }

    std::expected<void, DtlsImplError> write(std::span<const std::uint8_t> data) {
        if (failure_) return std::unexpected(*failure_);
        if (close_requested_) return refuse(Kind::Closed, "DTLS connection closed");
        if (peer_closed_) return refuse(Kind::Closed, "DTLS connection closed by the peer");
        if (!handshake_done_) return refuse(Kind::WouldBlock, "DTLS handshake not complete");
        // Placed after the state checks, so an empty write still reports a closed or failed
        // connection; otherwise it succeeds and sends no record.
        if (data.empty()) return {};
        // 16,384 bytes pass and 16,385 are refused without ending the connection. The limit also
        // keeps the cast to int below in range.
        if (data.size() > kMaxRecordPlaintext) {
            return refuse(Kind::Write, "application data of " + std::to_string(data.size()) +
                                           " bytes does not fit one DTLS record");
        }
        // The hot path: no look at the error queue first. Our BIO never
        // blocks a write, so any refusal is a failure, whatever else the
        // queue may hold.
        detail::OpenSslTimeScope time(last_now_);
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        // Each record its own datagram: packing application data would
        // delay it until the next flush.
        channel_.finish_datagram();
        if (n > 0) return {};
        return fail(Kind::Write, detail::take_openssl_errors("DTLS write failed"));
    }

    std::expected<void, DtlsImplError> close() {
        if (close_requested_) return {};
        // Set before OpenSSL is called, so a shutdown that fails is not tried again by a second
        // close.
        close_requested_ = true;
        retransmit_at_.reset();
        // Without a completed handshake no close_notify is queued; is_closed then waits only for
        // datagrams queued earlier.
        if (!role_ || failure_ || !handshake_done_) return {};
        OpenSslCall call(last_now_);
        // SSL_shutdown answers 0 when our close_notify is sent but the peer's has not come, and 1
        // when both have passed. Only a negative answer is an error, and it is returned without
        // setting failure_.
        int r = SSL_shutdown(ssl_.get());
        channel_.finish_datagram();
        if (r < 0) return refuse(Kind::Closed, detail::take_openssl_errors("DTLS close failed"));
        PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS close_notify queued");
        return {};
    }

    [[nodiscard]] bool is_started() const { return role_.has_value(); }
    [[nodiscard]] std::optional<DtlsRole> role() const { return role_; }
    // handshake_done_ is set before the certificate and keys are taken, and those steps can still
    // fail, so failure_ has to be tested as well. Closing by either side does not change the
    // answer.
    [[nodiscard]] bool is_connected() const { return handshake_done_ && !failure_; }
    // Waits for the queue to drain, so that an owner who discards the connection at this point has
    // already fetched the close_notify. The peer's closing alone does not count.
    [[nodiscard]] bool is_closed() const { return (close_requested_ || failure_) && !channel_.has_outgoing(); }
    [[nodiscard]] const DtlsCert& local_certificate() const { return cert_; }
    [[nodiscard]] const std::string& log_session() const { return config_.log_session; }

private:
    // Keeps time from running backwards: after a call at 10 s, one that passes 9 s still runs at
    // 10 s.
    void advance(Instant now) { last_now_ = std::max(last_now_, now); }

    std::expected<void, DtlsImplError> drive() {
        if (!handshake_done_) {
            int r = SSL_do_handshake(ssl_.get());
            if (r != 1) {
                int e = SSL_get_error(ssl_.get(), r);
                // The normal state between flights: OpenSSL has used up its input and waits for
                // the peer.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
                return fail(Kind::Handshake, detail::take_openssl_errors("DTLS handshake failed"));
            }
            if (auto done = complete_handshake(); !done) return done;
        }
        // Also reached right after the handshake completes, because application records may
        // already be waiting behind its last message. Later calls come straight here.
        return read_application_data();
    }

    // Takes what the handshake settled: the peer's certificate and the
    // SRTP keying material, reported together with the completion.
    std::expected<void, DtlsImplError> complete_handshake() {
        handshake_done_ = true;
        retransmit_at_.reset();
        // get1 hands out a reference of our own, which X509Ptr releases on every return below.
        detail::X509Ptr peer(SSL_get1_peer_certificate(ssl_.get()));
        if (!peer) return fail(Kind::Handshake, "DTLS peer sent no certificate");
        int len = i2d_X509(peer.get(), nullptr);
        if (len <= 0) return fail(Kind::Handshake, detail::take_openssl_errors("encode peer certificate"));
        peer_cert_.resize(static_cast<std::size_t>(len));
        unsigned char* out = peer_cert_.data();
        i2d_X509(peer.get(), &out);

        std::string_view profile_name = "none";
        if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_.get())) {
            auto profile = srtp_profile_from_id(static_cast<std::uint16_t>(p->id));
            if (!profile) return fail(Kind::Export, "DTLS negotiated an unknown SRTP profile");
            std::array<std::uint8_t, KeyingMaterial::kMaxLen> bytes{};
            const std::size_t n = keying_material_len(*profile);
            // The label goes in by length, 19 bytes without a terminating NUL, and the closing
            // nullptr, 0, 0 ask for an export without context, as DTLS-SRTP defines it. Both peers
            // need the same inputs to arrive at the same keys.
            const int ok = SSL_export_keying_material(ssl_.get(), bytes.data(), n, kSrtpExporterLabel.data(),
                                                      kSrtpExporterLabel.size(), nullptr, 0, 0);
            if (ok == 1) keying_ = KeyingMaterial::make(*profile, std::span(bytes).first(n)).value();
            // The stack copy of the keys is wiped before ok is tested for failure, so the error
            // path clears it too.
            OPENSSL_cleanse(bytes.data(), bytes.size());
            if (ok != 1) return fail(Kind::Export, detail::take_openssl_errors("export SRTP keying material"));
            profile_name = srtp_profile_name(*profile);
        } else {
            // Not a failure: the connection still completes and carries application data, but no
            // SrtpKeying event follows.
            PELAGO_WARN("pelago::dtls", config_.log_session, "DTLS peer negotiated no SRTP profile");
        }
        // Raised only once the steps above that can fail are behind us, so a half-finished result
        // is not announced.
        peer_cert_pending_ = true;
        complete_pending_ = true;
        PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS handshake complete",
                     {"cipher", SSL_get_cipher_name(ssl_.get())},
                     {"srtp_profile", profile_name});
        return {};
    }

    std::expected<void, DtlsImplError> read_application_data() {
        for (;;) {
            // One call returns data from a single record and the buffer holds the largest one, so
            // each queue entry is a whole record. The loop goes on until OpenSSL asks for more
            // input, because a datagram can carry several records.
            int n = SSL_read(ssl_.get(), read_buffer_.get(), static_cast<int>(kMaxRecordPlaintext));
            if (n > 0) {
                app_data_.emplace_back(read_buffer_.get(), read_buffer_.get() + n);
                continue;
            }
            int e = SSL_get_error(ssl_.get(), n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
            if (e == SSL_ERROR_ZERO_RETURN) {
                peer_closed_ = true;
                peer_closed_pending_ = true;
                PELAGO_DEBUG("pelago::dtls", config_.log_session, "DTLS close_notify received");
                return {};
            }
            return fail(Kind::Handshake, detail::take_openssl_errors("DTLS read failed"));
        }
    }

    // Where OpenSSL's retransmission timer stands, as an instant on the
    // caller's clock (OpenSSL answers relative to `last_now_`).
    void refresh_retransmit() {
        // Cleared first, so that an early return and a stopped OpenSSL timer both leave no
        // retransmission due.
        retransmit_at_.reset();
        if (!role_ || handshake_done_ || failure_ || close_requested_) return;
        OpenSslCall call(last_now_);
        struct timeval left {};
        if (DTLSv1_get_timeout(ssl_.get(), &left) == 1) {
            // With last_now_ at 10 s and 750,000 microseconds left, this gives 10.75 s.
            retransmit_at_ = last_now_ + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
        }
    }

    // A failure not yet reported answers already_happened, which brings the owner to
    // handle_timeout to collect it; once reported, no deadline remains. During the handshake the
    // earlier instant wins: a retransmission at 12 s goes before a deadline at 130 s.
    [[nodiscard]] Instant next_timeout() const {
        if (!role_) return not_happening();
        if (failure_) return failure_reported_ ? not_happening() : already_happened();
        if (handshake_done_ || close_requested_) return not_happening();
        return retransmit_at_ ? std::min(*retransmit_at_, handshake_deadline_) : handshake_deadline_;
    }

    // Withdraws handshake results and data not yet polled, so that the owner is not handed keys
    // from a connection that has ended. Datagrams already queued stay, which lets an alert still
    // leave through poll_transmit.
    std::unexpected<DtlsImplError> fail(Kind kind, std::string message) {
        failure_ = DtlsImplError{kind, std::move(message)};
        peer_cert_pending_ = false;
        keying_.reset();
        complete_pending_ = false;
        app_data_.clear();
        retransmit_at_.reset();
        return std::unexpected(*failure_);
    }

    // Declared first and so destroyed last, after ssl_ has freed the BIO made from this method.
    std::shared_ptr<const CryptoProvider::State> provider_;  // keeps the BIO method alive
    DtlsCert cert_;
    DtlsConfig config_;
    detail::DatagramChannel channel_;
    detail::SslPtr ssl_;  // after the channel: freed first, with the BIO that points into it

    // Empty until start; having a value is also what marks the connection as started.
    std::optional<DtlsRole> role_;
    // The latest instant seen. write and close take no time argument and run at this one.
    Instant last_now_;
    Instant handshake_deadline_{};
    std::optional<Instant> retransmit_at_;
    bool handshake_done_ = false;

    std::vector<std::uint8_t> peer_cert_;
    bool peer_cert_pending_ = false;
    std::optional<KeyingMaterial> keying_;
    bool complete_pending_ = false;

    // One record's plaintext as OpenSSL decrypts it, before it is queued.
    std::unique_ptr<std::uint8_t[]> read_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxRecordPlaintext);
    std::deque<std::vector<std::uint8_t>> app_data_;
    // Stays true once the peer has closed and blocks further reads and writes; the pending flag
    // below covers just the one PeerClosed event.
    bool peer_closed_ = false;
    bool peer_closed_pending_ = false;
    bool close_requested_ = false;

    // Set by fail and not cleared again.
    std::optional<DtlsImplError> failure_;
    bool failure_reported_ = false;
};

DtlsConnection::DtlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type: unique_ptr needs that to delete it. A moved-from
// connection holds no Impl, so it may only be assigned to or destroyed.
DtlsConnection::DtlsConnection(DtlsConnection&&) noexcept = default;
DtlsConnection& DtlsConnection::operator=(DtlsConnection&&) noexcept = default;
DtlsConnection::~DtlsConnection() = default;

std::expected<void, DtlsImplError> DtlsConnection::start(DtlsRole role, Instant now) { return impl_->start(role, now); }
bool DtlsConnection::is_started() const { return impl_->is_started(); }
std::optional<DtlsRole> DtlsConnection::role() const { return impl_->role(); }
std::expected<void, DtlsImplError> DtlsConnection::handle_receive(Instant now,
                                                                  std::span<const std::uint8_t> datagram) {
    return impl_->handle_receive(now, datagram);
}
std::expected<void, DtlsImplError> DtlsConnection::handle_timeout(Instant now) { return impl_->handle_timeout(now); }
std::expected<std::optional<std::span<const std::uint8_t>>, output::BufferTooSmall> DtlsConnection::poll_transmit(
    Instant now, std::span<std::uint8_t> buffer) {
    return impl_->poll_transmit(now, buffer);
}
std::optional<DtlsEvent> DtlsConnection::poll_event() { return impl_->poll_event(); }
std::optional<Instant> DtlsConnection::poll_timeout() const { return impl_->poll_timeout(); }
std::expected<void, DtlsImplError> DtlsConnection::write(std::span<const std::uint8_t> data) {
    return impl_->write(data);
}
std::expected<void, DtlsImplError> DtlsConnection::close() { return impl_->close(); }
bool DtlsConnection::is_connected() const { return impl_->is_connected(); }
bool DtlsConnection::is_closed() const { return impl_->is_closed(); }
const DtlsCert& DtlsConnection::local_certificate() const { return impl_->local_certificate(); }
const std::string& DtlsConnection::log_session() const { return impl_->log_session(); }

// Here rather than with the rest of the provider: it is the one place that
// builds a connection's insides.
std::expected<DtlsConnection, CryptoError> CryptoProvider::new_dtls(const DtlsCert& cert, Instant now,
                                                                    const DtlsConfig& config) const {
    // Construction and init are separate steps because a constructor cannot return an error value.
    // The certificate is copied as a handle, so connections made from the same one share its SSL
    // context.
    auto impl = std::make_unique<DtlsConnection::Impl>(state_, cert, config, now);
    if (auto ok = impl->init(); !ok) return std::unexpected(CryptoError::dtls_impl(std::move(ok.error())));
    return DtlsConnection(std::move(impl));
}

}  // namespace pelago::dtls

/*
 * Connects OpenSSL's BIO callbacks to a DatagramChannel, whose pointer the BIO carries as its
 * data. Written records gather in `packing_`; a flush, an explicit finish or a record that would
 * not fit moves them to the `outgoing_` queue, which the caller drains from the front. Popped
 * buffers come back through `spare_` as the next `packing_`. A read consumes the one datagram lent
 * beforehand.
 */
#include "media/dtls/detail/datagram_bio.hpp"

#include <algorithm>
#include <cstring>

namespace pelago::dtls::detail {

namespace {

// Spare buffers kept for reuse; more are freed.
constexpr std::size_t kMaxSpare = 8;

DatagramChannel* channel_of(BIO* bio) { return static_cast<DatagramChannel*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    return channel_of(bio)->write(data, len);
}

int bio_read(BIO* bio, char* out, int len) { return channel_of(bio)->read(bio, out, len); }

long bio_ctrl(BIO* bio, int cmd, long, void*) { return channel_of(bio)->ctrl(cmd); }

int bio_create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked initialised; the channel is attached
    // afterwards, in `make_datagram_bio`.
    BIO_set_init(bio, 1);
    return 1;
}

// The channel is borrowed, so freeing the BIO leaves it alone.
int bio_destroy(BIO*) { return 1; }

}  // namespace

std::vector<std::uint8_t> DatagramChannel::take_spare() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> v = std::move(spare_.back());
    spare_.pop_back();
    v.clear();
    return v;
}

void DatagramChannel::finish_datagram() {
    if (packing_.empty()) return;
    outgoing_.push_back(std::move(packing_));
    // Replaces the moved-from buffer at once, so packing restarts empty, with a spare's capacity
    // when there is one.
    packing_ = take_spare();
}

void DatagramChannel::pop_outgoing() {
    // Needs a waiting datagram: `front()` on an empty deque is undefined.
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(outgoing_.front()));
    outgoing_.pop_front();
}

void DatagramChannel::clear_outgoing() {
    while (!outgoing_.empty()) pop_outgoing();
    packing_.clear();
}

int DatagramChannel::write(const char* data, int len) {
    if (len <= 0) return 0;
    // A record that would push the datagram past the MTU starts a new one.
    if (!packing_.empty() && packing_.size() + static_cast<std::size_t>(len) > mtu_) finish_datagram();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // With an MTU of 1200 and 1000 bytes packed, a 300-byte record has just closed the 1000-byte
    // datagram and opens the next. A record larger than the MTU is still taken whole, alone in its
    // datagram.
    packing_.insert(packing_.end(), bytes, bytes + len);
    return len;
}

int DatagramChannel::read(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    // The flag, not the size, tells "nothing lent" from an empty datagram, which reads as 0
    // without a retry.
    if (!has_incoming_) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min(incoming_.size(), static_cast<std::size_t>(std::max(len, 0)));
    if (n > 0) std::memcpy(out, incoming_.data(), n);
    drop_incoming();
    return static_cast<int>(n);
}

long DatagramChannel::ctrl(int cmd) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            finish_datagram();
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(packing_.size());
        case BIO_CTRL_PENDING:
            return has_incoming_ ? static_cast<long>(incoming_.size()) : 0;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return static_cast<long>(mtu_);
        case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
            return 1;
        default:
            // Everything else (MTU overhead, peer addresses, kTLS) has no
            // meaning here: 0 is "not supported / none".
            return 0;
    }
}

BioMethodPtr make_datagram_bio_method() {
    BioMethodPtr method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelago datagram"));
    if (!method) return method;
    if (BIO_meth_set_write(method.get(), bio_write) != 1 || BIO_meth_set_read(method.get(), bio_read) != 1 ||
        BIO_meth_set_ctrl(method.get(), bio_ctrl) != 1 || BIO_meth_set_create(method.get(), bio_create) != 1 ||
        BIO_meth_set_destroy(method.get(), bio_destroy) != 1) {
        method.reset();
    }
    return method;
}

BioPtr make_datagram_bio(const BIO_METHOD* method, DatagramChannel* channel) {
    BioPtr bio(BIO_new(method));
    if (bio) BIO_set_data(bio.get(), channel);
    return bio;
}

}  // namespace pelago::dtls::detail

#pragma once
// A memory BIO that keeps datagram boundaries, in both directions.
//
// Incoming: the datagram being handled is lent to the BIO for one call into
// OpenSSL; one read hands it out whole (a shorter read gets its head and
// the rest is lost, as with a UDP socket), the next read asks to retry.
//
// Outgoing: OpenSSL writes whole records. Records written between two
// flushes go into one datagram, as long as they fit the path MTU; OpenSSL
// sizes handshake fragments to the room left in that datagram (it asks the
// BIO how much is pending), so a flight packs into as few datagrams as it
// can. The connection closes the datagram being packed after every call
// into OpenSSL, so nothing waits in it between calls.

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls::detail {

class DatagramChannel {
public:
    explicit DatagramChannel(std::size_t mtu) : mtu_(mtu) {}

    // Lends one received datagram to the next read.
    void lend_incoming(std::span<const std::uint8_t> datagram) { incoming_ = datagram; has_incoming_ = true; }
    void drop_incoming() { incoming_ = {}; has_incoming_ = false; }

    // Closes the datagram being packed, if it holds anything.
    void finish_datagram();

    [[nodiscard]] bool has_outgoing() const { return !outgoing_.empty(); }
    [[nodiscard]] const std::vector<std::uint8_t>& front_outgoing() const { return outgoing_.front(); }
    void pop_outgoing();
    void clear_outgoing();

    // The BIO's operations.
    int write(const char* data, int len);
    int read(BIO* bio, char* out, int len);
    long ctrl(int cmd);

private:
    [[nodiscard]] std::vector<std::uint8_t> take_spare();

    std::size_t mtu_;
    std::span<const std::uint8_t> incoming_;
    bool has_incoming_ = false;
    std::vector<std::uint8_t> packing_;
    std::deque<std::vector<std::uint8_t>> outgoing_;
    std::vector<std::vector<std::uint8_t>> spare_;  // emptied buffers, reused
};

// The method table of the BIO; one per crypto provider, shared by its
// connections.
[[nodiscard]] BioMethodPtr make_datagram_bio_method();

// A BIO of that method over `channel` (which must outlive it).
[[nodiscard]] BioPtr make_datagram_bio(const BIO_METHOD* method, DatagramChannel* channel);

}  // namespace pelago::dtls::detail

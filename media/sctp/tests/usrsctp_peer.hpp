/*
 * Runs one usrsctp socket whose packets a test carries by hand. Whatever usrsctp sends reaches a
 * static callback, which finds the peer by its address and queues the packet until the caller
 * takes it; packets from the other side go in through `input`. Received messages and events
 * surface only when `drain` runs, directly or through `connected`. A server has no data socket
 * until `connected` has accepted one. The stack, the address map and the timers are shared by the
 * whole process, so one `advance` moves the clock for all peers.
 */
#pragma once
// usrsctp as a test peer: one socket over its AF_CONN memory transport, in
// this process, driven like our associations (datagrams in and out by hand,
// timers advanced by the caller). usrsctp keeps process-wide state, so the
// stack is set up once per process, without its own threads.
//
// Test and benchmark code only: nothing here is linked into the library.

#include <usrsctp.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace pelago::sctp::testing {

// A message as `drain` reassembled it, with `ppid` already in host byte order.
struct UsrsctpMessage {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;
    std::vector<std::uint8_t> data;
};

class UsrsctpPeer {
public:
    enum class Role { Client, Server };

    // `buffer`: send and receive socket buffer in bytes (0 keeps usrsctp's).
    explicit UsrsctpPeer(Role role, std::uint16_t port = 5000, int buffer = 0) : role_(role), buffer_size_(buffer) {
        init_stack();
        // A fresh name for every peer: usrsctp may still hold a closed
        // socket of an earlier peer whose memory this one reuses.
        static std::uintptr_t next_name = 0x1000;
        // The value is only a key for usrsctp and for `peers()`. It points at no object and must
        // not be dereferenced.
        name_ = reinterpret_cast<void*>(next_name++);
        // Entered before connecting, since usrsctp can call `output` from inside
        // `usrsctp_connect`, and without an entry that packet would be dropped.
        peers()[name_] = this;
        usrsctp_register_address(name_);
        listener_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        if (!listener_) throw std::runtime_error("usrsctp_socket failed");
        usrsctp_set_non_blocking(listener_, 1);
        configure(listener_);
        if (buffer_size_ > 0) {
            usrsctp_setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &buffer_size_, sizeof buffer_size_);
            usrsctp_setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer_size_, sizeof buffer_size_);
        }
        sockaddr_conn local = address(port);
        if (usrsctp_bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            throw std::runtime_error("usrsctp_bind failed");
        }
        if (role == Role::Server) {
            usrsctp_listen(listener_, 1);
        } else {
            // The remote address carries this peer's own name, so packets sent to it reach
            // `output` under the name that finds this peer's outbox. The caller then decides who
            // receives them.
            sockaddr_conn remote = address(port);
            usrsctp_connect(listener_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);  // EINPROGRESS
            socket_ = listener_;
        }
    }
    ~UsrsctpPeer() {
        // On a client both pointers name one socket, which must be closed only once. The map entry
        // goes last, so a packet sent during the close still finds a live object.
        if (socket_ && socket_ != listener_) usrsctp_close(socket_);
        if (listener_) usrsctp_close(listener_);
        usrsctp_deregister_address(name_);
        peers().erase(name_);
    }
    // The address map holds a raw pointer to this object, and a copy would close the same sockets
    // a second time.
    UsrsctpPeer(const UsrsctpPeer&) = delete;
    UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

    // A datagram from the other side.
    void input(std::span<const std::uint8_t> datagram) { usrsctp_conninput(name_, datagram.data(), datagram.size(), 0); }
    // What usrsctp sent since the last call.
    std::vector<std::vector<std::uint8_t>> take_output() {
        std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(outbox_.begin()),
                                                   std::make_move_iterator(outbox_.end()));
        outbox_.clear();
        return out;
    }
    [[nodiscard]] bool has_output() const { return !outbox_.empty(); }

    // The association is up (accepted, on the server side).
    bool connected() {
        // After a null result the next call tries again. Accepting comes before draining because
        // `drain` does nothing without a socket. `up_` is never reset, so the answer stays true
        // even after the association is lost.
        if (!socket_ && role_ == Role::Server) {
            socket_ = usrsctp_accept(listener_, nullptr, nullptr);
            if (socket_) {
                usrsctp_set_non_blocking(socket_, 1);
                configure(socket_);
            }
        }
        drain();
        return up_;
    }

    // One whole message; false when usrsctp has no room now.
    bool send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data, bool unordered = false,
              std::uint16_t pr_policy = 0, std::uint32_t pr_value = 0) {
        if (!socket_) return false;
        sctp_sendv_spa spa{};
        spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
        spa.sendv_sndinfo.snd_sid = stream;
        // usrsctp passes the ppid through without swapping it, so it is put in network order here
        // and turned back in `drain`.
        spa.sendv_sndinfo.snd_ppid = htonl(ppid);
        spa.sendv_sndinfo.snd_flags = unordered ? SCTP_UNORDERED : 0;
        // With policy 0 the message is fully reliable and `pr_value` is ignored.
        if (pr_policy != 0) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = pr_policy;
            spa.sendv_prinfo.pr_value = pr_value;
        }
        return usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) >= 0;
    }

    // Every whole message and notification waiting.
    void drain() {
        if (!socket_) return;
        for (;;) {
            sctp_rcvinfo info{};
            socklen_t infolen = sizeof info;
            unsigned int infotype = 0;
            int flags = 0;
            ssize_t n = usrsctp_recvv(socket_, buffer_.data(), buffer_.size(), nullptr, nullptr, &info, &infolen,
                                      &infotype, &flags);
            // Zero is the end of the stream. A negative result, such as nothing to read on this
            // non-blocking socket, just ends the loop, and a half-read message stays in `partial_`
            // for the next call.
            if (n <= 0) {
                if (n == 0) closed_ = true;
                return;
            }
            // A message larger than `buffer_` takes several reads: 2.5 MiB needs at least three,
            // and only the one that completes it carries `MSG_EOR`.
            partial_.insert(partial_.end(), buffer_.begin(), buffer_.begin() + n);
            if (!(flags & MSG_EOR)) continue;
            if (flags & MSG_NOTIFICATION) {
                notification(partial_);
            } else {
                messages_.push_back(
                    {info.rcv_sid, ntohl(info.rcv_ppid), (info.rcv_flags & SCTP_UNORDERED) != 0, std::move(partial_)});
            }
            partial_.clear();
        }
    }
    std::deque<UsrsctpMessage>& messages() { return messages_; }
    std::vector<std::uint16_t>& incoming_resets() { return incoming_resets_; }
    std::vector<std::uint16_t>& outgoing_resets() { return outgoing_resets_; }
    [[nodiscard]] bool lost() const { return lost_; }
    [[nodiscard]] bool closed() const { return closed_; }

    void reset_stream(std::uint16_t stream) {
        // The struct ends in an array of no fixed size, so room for the single stream id is added
        // by hand.
        std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
        auto* r = reinterpret_cast<sctp_reset_streams*>(raw.data());
        r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        r->srs_number_streams = 1;
        r->srs_stream_list[0] = stream;
        usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, r, static_cast<socklen_t>(raw.size()));
    }
    // Closes the sending side only; SCTP delivers data already queued before the association ends.
    void shutdown() { usrsctp_shutdown(socket_, SHUT_WR); }

    // usrsctp's timers, moved by the caller's clock.
    static void advance(std::chrono::steady_clock::duration d) {
        // Keeps the part below a millisecond between calls. Two steps of 0.6 ms give no tick at
        // first, then one of 1 ms with 0.2 ms carried on.
        static std::chrono::steady_clock::duration carry{};
        carry += d;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(carry);
        carry -= ms;
        if (ms.count() > 0) usrsctp_handle_timers(static_cast<std::uint32_t>(ms.count()));
    }

private:
    static void init_stack() {
        static std::once_flag once;
        std::call_once(once, [] {
            // Port 0 means no UDP encapsulation. Partial reliability and stream reconfiguration
            // are switched on because `send` and `reset_stream` depend on them.
            usrsctp_init_nothreads(0, &UsrsctpPeer::output, nullptr);
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            usrsctp_sysctl_set_sctp_pr_enable(1);
            usrsctp_sysctl_set_sctp_reconfig_enable(1);
        });
    }
    static int output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
        auto it = peers().find(addr);
        if (it == peers().end()) return 0;  // a socket of a peer that is gone
        auto* b = static_cast<const std::uint8_t*>(buffer);
        // Copied, because the buffer is usrsctp's and is valid only during this call.
        it->second->outbox_.emplace_back(b, b + length);
        return 0;
    }
    // No lock guards the map, so peers are to be created, driven and destroyed on one thread.
    static std::map<void*, UsrsctpPeer*>& peers() {
        static std::map<void*, UsrsctpPeer*> all;
        return all;
    }
    sockaddr_conn address(std::uint16_t port) {
        sockaddr_conn a{};
        a.sconn_family = AF_CONN;
        a.sconn_port = htons(port);
        a.sconn_addr = name_;
        return a;
    }
    static void configure(struct socket* s) {
        int on = 1;
        // Without this option `drain` would get no stream id, ppid or flags with a message.
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
        sctp_assoc_value reset{};
        reset.assoc_id = SCTP_ALL_ASSOC;
        reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
        // These two events are what `notification` turns into the up and lost flags and the reset
        // lists.
        for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
            sctp_event e{};
            e.se_assoc_id = SCTP_ALL_ASSOC;
            e.se_type = type;
            e.se_on = 1;
            usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &e, sizeof e);
        }
        sctp_initmsg init{};
        init.sinit_num_ostreams = 1024;
        init.sinit_max_instreams = 1024;
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    }
    void notification(const std::vector<std::uint8_t>& raw) {
        const auto* n = reinterpret_cast<const sctp_notification*>(raw.data());
        if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE) {
            auto state = n->sn_assoc_change.sac_state;
            if (state == SCTP_COMM_UP) up_ = true;
            // An orderly shutdown that has completed counts as lost too.
            if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP) lost_ = true;
        } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
            const auto& e = n->sn_strreset_event;
            // The length covers the fixed part and the ids after it, so 4 bytes beyond the fixed
            // part are two streams.
            std::size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
            for (std::size_t i = 0; i < count; ++i) {
                if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) incoming_resets_.push_back(e.strreset_stream_list[i]);
                if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) outgoing_resets_.push_back(e.strreset_stream_list[i]);
            }
        }
    }

    Role role_;
    int buffer_size_ = 0;
    void* name_ = nullptr;
    struct socket* listener_ = nullptr;
    struct socket* socket_ = nullptr;
    std::deque<std::vector<std::uint8_t>> outbox_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 20);
    std::vector<std::uint8_t> partial_;
    std::deque<UsrsctpMessage> messages_;
    std::vector<std::uint16_t> incoming_resets_;
    std::vector<std::uint16_t> outgoing_resets_;
    bool up_ = false;
    bool lost_ = false;
    bool closed_ = false;
};

}  // namespace pelago::sctp::testing

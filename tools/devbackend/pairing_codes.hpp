#pragma once
// The PCs' pairing codes as the stand-in hands them out and takes them.
// `make run` is how a newcomer first pairs, so a code must not be guessed:
// six digits drawn uniformly over all million values from the system's
// random source, good once and only while its window is open (until it
// lapses, or the PC closes its pairing). Wrong codes are held back three
// ways, so that reconnecting buys nothing: a page that keeps entering them
// waits before its next try; so does every page of an address that does
// (a guesser opening a new connection every few tries is still that
// address); and every wrong code entered while a code is open counts
// against it, whoever entered it, until after a few in all the code is
// void and its PC is given a new one. No sockets and no clock: the servers
// pass the time in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/random.hpp"

namespace halvern::devbackend {

struct PairingCodeRules {
    // How long a code stays open, as its `expires_at` tells the PC.
    std::int64_t window_ms = 600'000;
    // Wrong codes a page may enter in a row before it waits ...
    std::size_t free_tries = 5;
    // ... this long, whatever it enters meanwhile.
    std::int64_t wait_ms = 30'000;
    // Wrong codes the pages of one address may enter, over all their
    // connections, before each of them waits ...
    std::size_t address_tries = 10;
    // ... this long. At most `address_tries` a wait, 100 codes checked in a
    // code's window: one chance in 10,000 of a find.
    std::int64_t address_wait_ms = 60'000;
    // Wrong codes entered by anyone while a code is open before it is void
    // (and its PC given a new one): one chance in 100,000 for each code.
    std::size_t code_tries = 10;
};

class PairingCodes {
public:
    explicit PairingCodes(PairingCodeRules rules = {}, base::RandomSource& random = base::system_random())
        : rules_(rules), random_(random) {}

    struct Issued {
        std::string code;  // six digits
        std::int64_t expires_at_ms = 0;
    };
    // A new code for `device`, open until `now_ms` plus the window; none
    // when the random source fails.
    [[nodiscard]] std::optional<Issued> issue(std::string_view device, std::int64_t now_ms);
    // The device closed its pairing: none of its codes pairs any more.
    void close(std::string_view device);

    struct Taken {
        std::string device;
    };
    struct Refused {
        std::string reason;                      // "unknown_code" or "too_many_tries"
        std::optional<std::int64_t> retry_after_ms;  // with "too_many_tries"
        // The PCs whose open code this wrong code made void: each is to be
        // given a new one.
        std::vector<std::string> voided;
    };
    // `page`, connected from `address`, enters `code` at `now_ms`: the
    // device it was issued to (the code is spent), or why not. Every
    // refused code counts against the page, its address and every open
    // code; a page or an address past its free tries is refused until its
    // wait is over, the right code included, and a code past its tries is
    // void.
    [[nodiscard]] std::variant<Taken, Refused> take(std::string_view code, std::uint64_t page,
                                                    std::string_view address, std::int64_t now_ms);
    // A page that went away: its tries are forgotten (its address's are
    // not).
    void forget_page(std::uint64_t page) { tries_.erase(page); }

    // A six-digit code from 32 random bits, uniform over 000000-999999:
    // none for the top values, which the million does not divide (draw
    // again).
    [[nodiscard]] static std::optional<std::string> code_of(std::uint32_t bits);

private:
    struct Open {
        std::string device;
        std::int64_t expires_at_ms = 0;
        std::size_t wrong = 0;  // wrong codes entered while it was open
    };
    struct Tries {
        std::size_t wrong = 0;
        std::int64_t waits_until_ms = 0;
    };
    // One more wrong code: true when `tries` must wait from now.
    static bool count_wrong(Tries& tries, std::size_t free, std::int64_t wait_ms, std::int64_t now_ms);
    PairingCodeRules rules_;
    base::RandomSource& random_;
    std::map<std::string, Open, std::less<>> open_;
    std::map<std::uint64_t, Tries> tries_;
    std::map<std::string, Tries, std::less<>> address_tries_;
};

}  // namespace halvern::devbackend

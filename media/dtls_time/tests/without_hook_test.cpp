// A program that drives DTLS without this library: OpenSSL keeps the wall
// clock, the check says so, and the provider warns once it is made.
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/detail/openssl_time.hpp"

namespace pelago::dtls {
namespace {

TEST(WithoutTheTimeHook, OpenSslKeepsTheWallClockAndTheProviderSaysSo) {
    EXPECT_FALSE(detail::openssl_time_follows_caller());
    halvern::log::ScopedCapture cap;
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    EXPECT_EQ(cap->find("pelago::dtls", "OpenSSL reads the system clock: DTLS retransmissions follow it").size(), 1u);
}

}  // namespace
}  // namespace pelago::dtls

/*
 * Checks how extension elements are read and written, first on hand-made bytes for single kinds,
 * then through whole headers, where `write_rtp_header` and `parse_rtp_header` must agree on ids
 * and form. Other tests cover the map itself: renumbering, locked ids, ids out of range and lookup
 * by URI. Where a refusal is logged, a `ScopedCapture` opened beforehand lets the test count the
 * exact text.
 */
#include "media/rtp/extension.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/rtp/header.hpp"

namespace pelago {
namespace {

// The time base of a session whose clock reads the manual clock's defaults.
const BeginningOfTime& base() {
    // Built once, so a test that calls `base()` several times measures against the same instant.
    static const BeginningOfTime b = beginning_of_time(halvern::base::ManualClock{});
    return b;
}

// Gives a map with a single entry, so an element under another id has nothing to match.
ExtensionMap map_with(std::uint8_t id, ExtensionKind kind) {
    ExtensionMap m;
    m.set(id, Extension(kind));
    return m;
}

TEST(Extensions, OneByteWithPadding) {
    // 0x10 is id 1 with a length field of 0, meaning one byte. Of 0xAB only the low bits count,
    // which gives 3, and the two zero bytes are padding.
    std::vector<std::uint8_t> b = {0x10, 0xAB, 0x00, 0x00};
    ExtensionValues v;
    parse_rtp_extensions(map_with(1, ExtensionKind::VideoOrientation), b, ExtensionForm::OneByte, v);
    EXPECT_EQ(v.video_orientation, 3);
}

TEST(Extensions, Id15EndsReading) {
    ExtensionMap m = map_with(1, ExtensionKind::VideoOrientation);
    m.set(2, Extension(ExtensionKind::VideoContentType));
    // 0xF5 carries id 15, which ends reading in the one-byte form. The element after it is well
    // formed for id 2, so its value staying empty shows that reading stopped instead of skipping
    // ahead.
    std::vector<std::uint8_t> b = {0x10, 0x01, 0xF5, 0x20, 0x07};
    ExtensionValues v;
    parse_rtp_extensions(m, b, ExtensionForm::OneByte, v);
    EXPECT_EQ(v.video_orientation, 1);
    EXPECT_FALSE(v.video_content_type);
}

TEST(Extensions, TwoByteTruncatedHeader) {
    halvern::log::ScopedCapture cap;
    // Here id and length take a byte each: id 1, length 1, value 3. The lone 0x07 is too short for
    // another element header, but the value already read stays.
    std::vector<std::uint8_t> b = {0x01, 0x01, 0x03, 0x07};
    ExtensionValues v;
    parse_rtp_extensions(map_with(1, ExtensionKind::VideoOrientation), b, ExtensionForm::TwoByte, v);
    EXPECT_EQ(v.video_orientation, 3);
    EXPECT_EQ(cap->count("Not enough ext header len: 1 < 2"), 1u);
}

TEST(Extensions, AudioLevel) {
    auto m = map_with(1, ExtensionKind::AudioLevel);
    // The top bit of 0x9E is the voice flag and the low seven bits are 30, held as the negative
    // level -30.
    std::vector<std::uint8_t> b = {0x10, 0x9E};
    ExtensionValues v;
    parse_rtp_extensions(m, b, ExtensionForm::OneByte, v);
    EXPECT_EQ(v.voice_activity, true);
    EXPECT_EQ(v.audio_level, -30);
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(write_extension_value(*m.lookup(1), out, v, base()), 1u);
    EXPECT_EQ(out[0], 0x9E);
    // Flag and level share one byte, so a level without the flag writes nothing.
    v.voice_activity.reset();
    EXPECT_FALSE(write_extension_value(*m.lookup(1), out, v, base()));
}

TEST(Extensions, PlayoutDelayWrite) {
    ExtensionValues v;
    // Delays go out as two 12-bit counts of 10 ms: 100 ms is 10 (0x00A) and 2000 ms is 200
    // (0x0C8), which pack into 00 A0 C8.
    v.play_delay_min = MediaTime(100, 1000);
    v.play_delay_max = MediaTime(2000, 1000);
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(write_extension_value(Extension(ExtensionKind::PlayoutDelay), out, v, base()), 3u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xA0);
    EXPECT_EQ(out[2], 0xC8);
}

TEST(Extensions, AbsoluteSendTimeIsWallClockSecondsModulo64) {
    // Today's microseconds since 1970, times 2^18, do not fit 64 bits.
    for (auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500), std::chrono::milliseconds(30 * 3600 * 1000 + 7)}) {
        SCOPED_TRACE(after.count());
        ExtensionValues v;
        v.abs_send_time = base().instant + after;
        std::array<std::uint8_t, 3> out{};
        ASSERT_EQ(write_extension_value(Extension(ExtensionKind::AbsoluteSendTime), out, v, base()), 3u);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      to_system_time(base(), *v.abs_send_time).time_since_epoch())
                      .count();
        // The layout is 6 bits of seconds above 18 bits of fraction. Splitting off the whole
        // seconds first keeps the product below 10^6 times 2^18, well inside 64 bits. Half a
        // second gives a fraction of 131072.
        std::uint32_t expected = static_cast<std::uint32_t>(((us / 1'000'000) % 64) << 18) |
                                 static_cast<std::uint32_t>((us % 1'000'000) * 262'144 / 1'000'000);
        EXPECT_EQ((std::uint32_t{out[0]} << 16) | (std::uint32_t{out[1]} << 8) | out[2], expected);
    }
}

TEST(Extensions, Id16ForcesTwoByteForm) {
    // No value is set, so the block is empty and the length is 12 + 4. The mapping at id 16 alone
    // selects the 0x1000 profile.
    ExtensionMap m = map_with(16, ExtensionKind::FrameMarking);
    RtpHeader h;
    h.has_extension = true;
    std::array<std::uint8_t, 64> buf{};
    std::size_t n = write_rtp_header(h, buf, m, base());
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(buf[12], 0x10);
    EXPECT_EQ(buf[13], 0x00);
}

TEST(Extensions, RemapAndLock) {
    halvern::log::ScopedCapture cap;
    auto m = ExtensionMap::standard();
    m.set(5, Extension(ExtensionKind::PlayoutDelay));
    // The standard map has this kind at id 3. The remote wants it at 5, which is taken, so the two
    // extensions trade places.
    std::vector<std::pair<std::uint8_t, Extension>> first = {{5, Extension(ExtensionKind::TransportSequenceNumber)}};
    m.remap(first);
    EXPECT_EQ(m.lookup(5)->kind(), ExtensionKind::TransportSequenceNumber);
    EXPECT_EQ(m.lookup(3)->kind(), ExtensionKind::PlayoutDelay);
    // Id 5 was confirmed by the first remap, so the move to 7 is refused. The log line counts
    // slots from zero, hence 4 -> 6.
    std::vector<std::pair<std::uint8_t, Extension>> second = {{7, Extension(ExtensionKind::TransportSequenceNumber)}};
    m.remap(second);
    EXPECT_EQ(m.lookup(5)->kind(), ExtensionKind::TransportSequenceNumber);
    EXPECT_EQ(cap->count("Extmap locked by previous negotiation. Ignore change: 4 -> 6"), 1u);

    // What the header writer reads of the map follows each change: the
    // moved values are written under their new ids, and a move to id 15
    // turns the two-byte form on.
    RtpHeader h;
    h.has_extension = true;
    h.ext_vals.transport_cc = 0x1234;
    h.ext_vals.play_delay_min = MediaTime(1, 100);
    h.ext_vals.play_delay_max = MediaTime(2, 100);
    // The reading map is set up by hand with the expected ids. Reading with `m` itself would hide
    // a mistake in its numbering, since both sides would share it.
    ExtensionMap reader;
    reader.set(5, Extension(ExtensionKind::TransportSequenceNumber));
    reader.set(3, Extension(ExtensionKind::PlayoutDelay));
    std::array<std::uint8_t, 64> buf{};
    auto n = write_rtp_header(h, buf, m, base());
    EXPECT_EQ(buf[12], 0xBE);
    auto back = parse_rtp_header(std::span(buf).first(n), reader);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ext_vals.transport_cc, 0x1234);
    EXPECT_EQ(back->ext_vals.play_delay_max, MediaTime(2, 100));

    // The remote has not named the delay at id 3 before, so it can still move, and its old slot
    // must end up empty.
    std::vector<std::pair<std::uint8_t, Extension>> third = {{15, Extension(ExtensionKind::PlayoutDelay)}};
    m.remap(third);
    EXPECT_TRUE(m.has_kind(ExtensionKind::PlayoutDelay));
    EXPECT_EQ(m.lookup(3), nullptr);
    reader = ExtensionMap();
    reader.set(5, Extension(ExtensionKind::TransportSequenceNumber));
    reader.set(15, Extension(ExtensionKind::PlayoutDelay));
    n = write_rtp_header(h, buf, m, base());
    EXPECT_EQ(buf[12], 0x10) << "the two-byte form";
    back = parse_rtp_header(std::span(buf).first(n), reader);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ext_vals.transport_cc, 0x1234);
    EXPECT_EQ(back->ext_vals.play_delay_max, MediaTime(2, 100));
    EXPECT_FALSE(ExtensionMap().has_kind(ExtensionKind::RtpMid));
}

TEST(Extensions, UriLookup) {
    EXPECT_EQ(extension_from_uri("urn:ietf:params:rtp-hdrext:sdes:mid").kind(), ExtensionKind::RtpMid);
    // URIs are compared exactly, so upper case makes a known URI unknown. Its text is kept as
    // given, and two such extensions are equal by that text.
    auto unknown = extension_from_uri("URN:IETF:PARAMS:RTP-HDREXT:SDES:MID");
    EXPECT_EQ(unknown.kind(), ExtensionKind::UnknownUri);
    EXPECT_EQ(unknown.uri(), "URN:IETF:PARAMS:RTP-HDREXT:SDES:MID");
    EXPECT_EQ(unknown.serializer()->debug(), "SdpUnknownUri");
    EXPECT_EQ(unknown, extension_from_uri("URN:IETF:PARAMS:RTP-HDREXT:SDES:MID"));
}

TEST(Extensions, OutOfRangeIds) {
    halvern::log::ScopedCapture cap;
    ExtensionMap m;
    // The refused `set` and the later `lookup` each log their own line, and the map stays
    // unchanged.
    m.set(17, Extension(ExtensionKind::RtpMid));
    EXPECT_EQ(m.lookup(17), nullptr);
    EXPECT_EQ(cap->count("Set RTP extension out of range 1-16: 17"), 1u);
    EXPECT_EQ(cap->count("Lookup RTP extension out of range 1-16: 17"), 1u);
}

TEST(Extensions, ValuesRoundTripThroughHeader) {
    ExtensionMap m = ExtensionMap::standard();
    // Ids 5 to 7 are free in the standard map, so no standard entry is replaced.
    m.set(5, Extension(ExtensionKind::PlayoutDelay));
    m.set(6, Extension(ExtensionKind::VideoContentType));
    m.set(7, Extension(ExtensionKind::AbsoluteCaptureTime));
    RtpHeader h;
    h.has_extension = true;
    h.ext_vals.rid = Rid::from_str("hi");
    h.ext_vals.video_content_type = 1;
    // 20/100 s is a whole number of 10 ms steps, so the delay comes back exactly.
    h.ext_vals.play_delay_min = MediaTime(0, 100);
    h.ext_vals.play_delay_max = MediaTime(20, 100);
    // The negative offset checks that the sign survives the trip.
    h.ext_vals.abs_capture_time = AbsCaptureTime{SystemTime(std::chrono::seconds(1'700'000'000)), -5};
    std::array<std::uint8_t, 128> buf{};
    auto n = write_rtp_header(h, buf, m, base());
    auto back = parse_rtp_header(std::span(buf).first(n), m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ext_vals.rid->text(), "hi");
    EXPECT_EQ(back->ext_vals.video_content_type, 1);
    EXPECT_EQ(back->ext_vals.play_delay_max, MediaTime(20, 100));
    EXPECT_EQ(back->ext_vals.abs_capture_time, h.ext_vals.abs_capture_time);
    EXPECT_EQ(to_string(ExtensionValues{}), "ExtensionValues { }");
}

}  // namespace
}  // namespace pelago

#include <gtest/gtest.h>

#include "core/orchestrator/pairing/grant_payload.hpp"

namespace halvern::core::pairing {
namespace {

using Buf = std::vector<std::uint8_t>;

void put(Buf& out, const Buf& field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), field.begin(), field.end());
}
Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }
Buf filled(std::size_t n, std::uint8_t v) { return Buf(n, v); }
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::uint8_t v) {
    std::array<std::uint8_t, N> a{};
    a.fill(v);
    return a;
}

GrantFields grant() {
    GrantFields g;
    g.device_id = "3f2c1d4e";
    g.key_id = arr<32>(0x11);
    g.telegram_user_id = -42;
    g.grant_id = arr<16>(0x22);
    g.issued_at = 0x0102030405060708ULL;
    g.by = arr<32>(0x33);
    return g;
}

TEST(GrantPayload, TwelveFieldsAgainstAHandBuiltBuffer) {
    struct Row {
        bool party;
        bool optionals;  // names, token and inv_id present
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        GrantFields g = grant();
        if (row.optionals) {
            g.name = "Анна";
            g.username = "anna_k";
            g.grant_token = arr<16>(0x44);
        }
        Buf want;
        put(want, text(row.party ? "halvern-party-grant-v1" : "halvern-grant-v1"));
        put(want, text("3f2c1d4e"));
        put(want, filled(32, 0x11));
        put(want, text("-42"));
        put(want, row.optionals ? text("Анна") : Buf{});
        put(want, row.optionals ? text("anna_k") : Buf{});
        put(want, text("guest"));
        put(want, row.party || row.optionals ? filled(16, 0x55) : Buf{});
        put(want, filled(16, 0x22));
        put(want, row.optionals ? filled(16, 0x44) : Buf{});
        put(want, {1, 2, 3, 4, 5, 6, 7, 8});
        put(want, filled(32, 0x33));

        const Buf got = row.party ? party_grant_payload(g, arr<16>(0x55))
                                  : guest_grant_payload(g, row.optionals ? std::optional(arr<16>(0x55)) : std::nullopt);
        EXPECT_EQ(got, want) << "party " << row.party << " optionals " << row.optionals;
    }
}

TEST(GrantPayload, GuestAndPartyMessagesDiffer) {
    const auto id = arr<16>(0x55);
    EXPECT_NE(guest_grant_payload(grant(), id), party_grant_payload(grant(), id));
    EXPECT_EQ(viewer_keys::kGrantTag.size(), 16U);
    EXPECT_EQ(viewer_keys::kPartyGrantTag.size(), 22U);
}

}  // namespace
}  // namespace halvern::core::pairing

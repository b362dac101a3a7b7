#include "media/sdp/model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/sdp/error.hpp"

namespace pelago::sdp {
namespace {

TEST(Model, SimulcastLayersToSdp) {
    std::vector<RidLayer> layers = {{Rid::from_str("h"), std::nullopt},
                                    {Rid::from_str("l"), std::vector<KeyValue>{{"max-width", "320"}}}};
    auto groups = simulcast_layers_to_sdp(layers);
    ASSERT_EQ(groups.layers.size(), 2u);
    EXPECT_EQ(groups.layers[0].restriction_id, (RestrictionId{"h", true}));
    EXPECT_FALSE(groups.layers[0].attributes);
    EXPECT_EQ(groups.layers[1].attributes->at(0).second, "320");
}

TEST(Model, Texts) {
    EXPECT_EQ(MediaType::other("text").text(), "text");
    EXPECT_EQ(MediaType(MediaType::Kind::Application).text(), "application");
    EXPECT_EQ(proto_text(MediaProto::Sctp), "UDP/DTLS/SCTP");
    EXPECT_EQ(setup_text(Setup::ActPass), "actpass");
    auto e = SdpError::inconsistent("Session attribute a=group missing");
    EXPECT_EQ(e.display(), "SDP inconsistent: Session attribute a=group missing");
    EXPECT_EQ(SdpError::parse_error("x").debug(), "ParseError(\"x\")");
}

TEST(Model, MidOfALine) {
    MediaLine m;
    m.attrs = {SendRecv{}, Mid::from_str("a"), Mid::from_str("b")};
    EXPECT_EQ(m.mid().text(), "a");
}

// A copied line owns its own boxed payloads and format lists: changing the
// copy leaves the original as it was, and equality reads the values.
TEST(Model, CopiesOwnTheirPayloads) {
    Candidate cand;
    cand.foundation = "1";
    RidLine rid;
    rid.id = "h";
    Fmtp long_fmtp{96, {}};
    for (std::uint8_t i = 0; i < 6; ++i) long_fmtp.params.push_back(fmtp::MinPTime{i});
    MediaLine original;
    original.attrs = {cand, rid, Fmtp{97, {fmtp::Apt{96}}}, long_fmtp};

    MediaLine copy = original;
    EXPECT_EQ(copy, original);
    // A record changes by another taking its place.
    const auto changed = [&](std::size_t i, auto&& edit) {
        MediaAttribute a = copy.attrs[i];
        edit(a);
        copy.attrs.replace(copy.attrs.begin() + static_cast<std::ptrdiff_t>(i), std::move(a));
    };
    changed(0, [](MediaAttribute& a) { attr_if<Candidate>(a)->foundation = "2"; });
    changed(1, [](MediaAttribute& a) { attr_if<RidLine>(a)->id = "l"; });
    changed(2, [](MediaAttribute& a) { attr_if<Fmtp>(a)->params = {fmtp::Apt{100}}; });
    changed(3, [](MediaAttribute& a) { attr_if<Fmtp>(a)->params.push_back(fmtp::Unknown{}); });
    EXPECT_EQ(attr_if<Candidate>(original.attrs[0])->foundation, "1");
    EXPECT_EQ(attr_if<RidLine>(original.attrs[1])->id, "h");
    EXPECT_EQ(attr_if<Fmtp>(original.attrs[2])->params, (FormatParamList{fmtp::Apt{96}}));
    EXPECT_EQ(attr_if<Fmtp>(original.attrs[3])->params.size(), 6u);
    EXPECT_NE(copy, original);

    // Moved, the payloads keep their values.
    MediaLine moved = std::move(copy);
    EXPECT_EQ(attr_if<Candidate>(moved.attrs[0])->foundation, "2");
    EXPECT_EQ(attr_if<Fmtp>(moved.attrs[3])->params.size(), 7u);
    EXPECT_FALSE(attr_if<Mid>(moved.attrs[0]));
}

// A format list past the few it holds in place keeps its order through
// growth, copies, moves and removal.
TEST(Model, FormatListKeepsItsOrder) {
    for (std::size_t n : {0u, 1u, 4u, 5u, 9u, 10u, 19u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<FormatParam> expected;
        FormatParamList list;
        for (std::size_t i = 0; i < n; ++i) {
            const FormatParam p = i % 2 ? FormatParam{fmtp::Unknown{}} : FormatParam{fmtp::Apt{static_cast<Pt>(i)}};
            expected.push_back(p);
            list.push_back(p);
        }
        EXPECT_TRUE(std::equal(list.begin(), list.end(), expected.begin(), expected.end()));
        EXPECT_EQ(FormatParamList(expected), list);
        FormatParamList copy = list;
        FormatParamList moved = std::move(copy);
        EXPECT_EQ(moved, list);
        erase_if(moved, [](const FormatParam& p) { return std::holds_alternative<fmtp::Unknown>(p); });
        std::erase_if(expected, [](const FormatParam& p) { return std::holds_alternative<fmtp::Unknown>(p); });
        EXPECT_TRUE(std::equal(moved.begin(), moved.end(), expected.begin(), expected.end()));
        ASSERT_EQ(moved.size(), (n + 1) / 2);
        for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i], FormatParam{fmtp::Apt{static_cast<Pt>(2 * i)}});
    }
}

// A list kept as an fmtp line's text reads it once, the same way each time,
// and as the parameters a list built from them holds. A copy taken before the
// first read has a text of its own; a change after it leaves the text behind.
TEST(Model, FormatListReadsItsTextOnFirstUse) {
    const FormatParamList built{fmtp::ProfileLevelId{0x42e01f}, fmtp::LevelAsymmetryAllowed{true},
                                fmtp::PacketizationMode{1}, fmtp::Unknown{}, fmtp::MinPTime{10}};
    struct Row {
        std::string text;
        FormatParamList expected;
    };
    const Row rows[] = {
        {"profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1;x=y;minptime=10", built},
        {"apt=96", {fmtp::Apt{96}}},
        {"minptime=10 ; useinbandfec=1 ", {fmtp::MinPTime{10}, fmtp::UseInbandFec{true}}},
        {"level-id=93;profile-id=1;tier-flag=0", {fmtp::H265ProfileTierLevel{1, 0, 93}}},
        {"111/111", {fmtp::RedPt{111}}},
        {"0-15", {fmtp::EventRange{15}}},
        // At the edge of the room the record keeps a text in (72 bytes).
        {"minptime=10;x=" + std::string(58, 'y'), {fmtp::MinPTime{10}, fmtp::Unknown{}}},
        {"minptime=10;x=" + std::string(59, 'y'), {fmtp::MinPTime{10}, fmtp::Unknown{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_TRUE(reads_as_format_params(row.text));
        auto original = std::make_unique<FormatParamList>();
        {
            std::string text = row.text;  // the line's text goes before the list is read
            original->assign_text(text);
        }
        FormatParamList copy = *original;
        original.reset();
        EXPECT_EQ(copy, row.expected);
        EXPECT_EQ(copy, row.expected);  // read twice, the same
        FormatParamList moved = std::move(copy);
        EXPECT_EQ(moved, row.expected);
        moved.push_back(fmtp::Apt{1});
        EXPECT_EQ(moved.size(), row.expected.size() + 1);
        EXPECT_EQ(moved[moved.size() - 1], FormatParam{fmtp::Apt{1}});
    }
    for (std::string_view text : {"", "a=1;", "a=1 b=2", "=1", "x y", "0-15x", "a=1\t;b=2"}) {
        EXPECT_FALSE(reads_as_format_params(text)) << text;
    }
}

// The first read of a list many threads share happens once, and each of them
// sees the whole list; copies taken meanwhile, of the text or of the list,
// read the same. Texts within and beyond the record's own room.
TEST(Model, FormatListSharedBetweenThreadsReadsOnce) {
    for (std::string_view text : {"profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1;a=1;b=2;c=3",
                                  "profile-level-id=42e01f;a=1;b=2;c=3;d=4;e=5"}) {
        SCOPED_TRACE(text);
        for (int round = 0; round < 50; ++round) {
            FormatParamList list;
            list.assign_text(text);
            const FormatParamList& shared = list;
            std::vector<std::size_t> sizes(4);
            std::vector<FormatParamList> copies(2);
            std::vector<std::thread> threads;
            for (auto& size : sizes) threads.emplace_back([&shared, &size] { size = shared.size(); });
            for (auto& copy : copies) threads.emplace_back([&shared, &copy] { copy = shared; });
            for (auto& t : threads) t.join();
            for (std::size_t size : sizes) EXPECT_EQ(size, 6u);
            for (const auto& copy : copies) EXPECT_EQ(copy, shared);
            EXPECT_EQ(shared[0], FormatParam{fmtp::ProfileLevelId{0x42e01f}});
        }
    }
}

}  // namespace
}  // namespace pelago::sdp

#include "media/sdp/model.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelago::sdp

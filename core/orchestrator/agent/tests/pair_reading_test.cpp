#include <gtest/gtest.h>

#include "core/orchestrator/agent/pair_reading.hpp"

namespace halvern::core::agent {
namespace {

using K = AllowPlan::Kind;
using S = AllowPlan::Staging;
using R = AllowPlan::RefusedKind;

AllowPlan plan(K kind) { return AllowPlan{.kind = kind}; }

TEST(AllowReading, ThePlansTableInBothModes) {
    struct Row {
        std::optional<AllowPlan> plan;
        std::string_view log_name;
        std::string_view strict_gives, strict_device;
        std::string_view observe_gives, observe_device;
    };
    AllowPlan pc_writes = plan(K::PcAllow);
    AllowPlan pc_already = plan(K::PcAllow);
    pc_already.staging = S::Already;
    pc_already.confirmed = true;
    AllowPlan pc_full = plan(K::PcAllow);
    pc_full.staging = S::Refused;
    pc_full.refused = R::Full;
    AllowPlan writes_unconfirmed = plan(K::Writes);
    writes_unconfirmed.unconfirmed = true;
    AllowPlan already_confirmed = plan(K::Already);
    already_confirmed.confirmed = true;
    AllowPlan tainted = plan(K::Refused);
    tainted.tainted = true;
    AllowPlan other = plan(K::Refused);
    other.refused = R::OtherPerson;
    AllowPlan unavailable = plan(K::Refused);
    const Row rows[] = {
        {std::nullopt, "not_waiting", "connects", "none", "connects", "none"},
        {plan(K::NoKey), "no_key", "no_key", "no_key", "connects", "no_key"},
        {pc_writes, "pc_allow", "session", "none", "connects", "unconfirmed"},
        {pc_already, "pc_allow", "session", "none", "connects", "added"},
        {pc_full, "pc_allow", "session", "none", "connects", "list_full"},
        {plan(K::OwnerPcAllow), "owner_pc_allow", "session", "none", "session", "none"},
        {plan(K::Writes), "writes", "connects", "trusted", "connects", "trusted"},
        {writes_unconfirmed, "writes_unconfirmed", "connects", "unconfirmed", "connects", "unconfirmed"},
        {already_confirmed, "already", "added", "added", "added", "added"},
        {plan(K::Already), "already_waiting", "listed_waiting", "listed_waiting", "connects", "listed_waiting"},
        {tainted, "refused_tainted", "session", "not_trusted", "connects", "not_trusted"},
        {other, "refused_other_person", "other_person", "other_person", "connects", "other_person"},
        {unavailable, "refused_unavailable", "list_closed", "list_unavailable", "connects", "list_unavailable"},
        {plan(K::Role), "role", "list_closed", "none", "connects", "none"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.log_name);
        EXPECT_EQ(plan_log_name(r.plan), r.log_name);
        auto strict = allow_reading(r.plan, true);
        EXPECT_EQ(allow_gives_text(strict.gives), r.strict_gives);
        EXPECT_EQ(device_line_text(strict.device, false), r.strict_device);
        auto observe = allow_reading(r.plan, false);
        EXPECT_EQ(allow_gives_text(observe.gives), r.observe_gives);
        EXPECT_EQ(device_line_text(observe.device, false), r.observe_device);
    }
    EXPECT_EQ(device_line_text(DeviceLine::Trusted, true), "again");
    EXPECT_EQ(device_line_text(DeviceLine::Unconfirmed, true), "unconfirmed_again");
    EXPECT_EQ(device_line_text(DeviceLine::Added, true), "added");
    EXPECT_TRUE(allow_connects(AllowGives::Added));
    EXPECT_FALSE(allow_connects(AllowGives::ListedWaiting));
}

}  // namespace
}  // namespace halvern::core::agent

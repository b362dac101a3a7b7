#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/state/records/tests/agent_queue_fixture.hpp"

namespace halvern::core::agent_events::testing {
namespace {

std::string element(std::uint64_t id, std::uint64_t at, std::string_view kind = "pc_setting_changed") {
    if (kind == "secure_desktop_ended") {
        return fmt::format(R"({{"id":{},"sends":0,"event":{{"at":{},"kind":"secure_desktop_ended","desktop":"uac","duration_ms":1}}}})",
                           id, at);
    }
    return fmt::format(R"({{"id":{},"sends":2,"event":{{"at":{},"kind":"pc_setting_changed","key":"autostart","value":true}}}})",
                       id, at);
}

std::string document(const std::vector<std::string>& elements, std::string_view extra = R"("next_id":100,)") {
    std::string list;
    for (const auto& e : elements) list += (list.empty() ? "" : ",") + e;
    return fmt::format(R"({{"v":1,{}"events":[{}],"sends":[],"dropped":0}})", extra, list);
}

class AgentQueueLoadTest : public AgentQueueTest {};

TEST_F(AgentQueueLoadTest, AnEmptyObjectIsAnEmptyQueue) {
    write_file("  {}\n");
    auto& q = load_and_install();
    EXPECT_TRUE(q.events.empty());
    EXPECT_EQ(q.next_id, 0u);
    EXPECT_TRUE(q.sends.empty());
    EXPECT_EQ(q.dropped, 0u);
    EXPECT_EQ(cap_->count("agent events: the queue on disk has no list of events where one belongs; none read"), 0u);
}

TEST_F(AgentQueueLoadTest, TopLevelIsLenient) {
    write_file(R"({"v":2,"next_id":"x","events":{},"sends":[5,-1,"t",7],"dropped":-3,"later":true})");
    auto& q = load_and_install();
    EXPECT_TRUE(q.events.empty());
    EXPECT_EQ(q.next_id, 0u);
    EXPECT_EQ(q.sends, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(q.dropped, 0u);
    EXPECT_EQ(cap_->count("agent events: the queue on disk has no list of events where one belongs; none read"), 1u);
    auto later = cap_->find("halvern_core::agent_events",
                            "agent events: the queue on disk was written by a later build; read as far as this one "
                            "knows");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].field_text("v"), "2");
    EXPECT_EQ(later[0].field_text("ours"), "1");
    // The next write is in this build's form.
    std::optional<QueueFileRender> render;
    {
        std::lock_guard lock(q.mutex);
        render = render_agent_events(q, "queued");
    }
    write_agent_events(q, std::move(render));
    EXPECT_EQ(file_text(), R"({"v":1,"next_id":0,"events":[],"sends":[5,7],"dropped":0})");
}

TEST_F(AgentQueueLoadTest, UnreadableFilesStartEmpty) {
    struct Row {
        const char* text;
    } rows[] = {{""}, {"{\"v\":1"}, {"[]"}, {"7"}, {"{} x"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        write_file(r.text);
        auto q = load_agent_event_queue(dir_.path(), options());
        ASSERT_TRUE(q);
        EXPECT_TRUE(q->events.empty());
    }
    EXPECT_EQ(cap_->containing("agent events: the queue on disk is unreadable (").size(), 5u);
    std::filesystem::remove(file());
    auto q = load_agent_event_queue(dir_.path(), options());
    EXPECT_EQ(cap_->count("agent events: no queue on disk yet"), 1u);
    EXPECT_FALSE(load_agent_event_queue(base::Result<std::filesystem::path>(base::fail("no APPDATA")), options()));
    EXPECT_EQ(cap_->count("agent events: no data directory (no APPDATA); none will be kept"), 1u);
}

TEST_F(AgentQueueLoadTest, OneDamagedElementCostsOnlyItself) {
    write_file(document({
        element(1, 10),
        R"({"sends":1})",                                              // no event
        R"({"id":2,"sends":4294967296,"event":{"at":1,"kind":"pc_setting_changed","key":"autostart","value":true}})",
        R"({"event":{"at":11,"kind":"pc_setting_changed","key":"autostart","value":true,"x":1}})",  // id 0
        R"([3,0,{"at":12,"kind":"pc_setting_changed","key":"autostart","value":false}])",          // the list form
        R"({"id":4,"event":{"at":4102444800001,"kind":"pc_setting_changed","key":"autostart","value":true}})",
        R"({"id":5,"event":{"at":1,"kind":"Bogus"}})",
        "17",
    }));
    auto& q = load_and_install();
    ASSERT_EQ(q.events.size(), 3u);
    EXPECT_EQ(q.events[0].id, 1u);
    EXPECT_EQ(q.events[0].sends, 2u);
    EXPECT_EQ(q.events[1].id, 0u);
    EXPECT_EQ(q.events[2].id, 3u);
    auto unreadable = cap_->containing("agent events: an event in the queue on disk is unreadable (");
    ASSERT_EQ(unreadable.size(), 4u);
    EXPECT_EQ(unreadable[0].field_text("kind"), "-");
    EXPECT_EQ(unreadable[1].field_text("kind"), "pc_setting_changed");
    EXPECT_EQ(unreadable[2].field_text("kind"), "-");  // "Bogus" is no token text
    auto refused = cap_->find("halvern_core::agent_events",
                              "agent events: an event in the queue on disk fails the contract's checks; skipped, the "
                              "rest kept");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("field"), "at");
    auto part = cap_->find("halvern_core::agent_events", "agent events: the queue on disk read in part; the events skipped are lost");
    ASSERT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0].field_text("skipped"), "5");
    EXPECT_EQ(part[0].field_text("kept"), "3");
}

TEST_F(AgentQueueLoadTest, RepeatedOrLateIdsAreRenumbered) {
    write_file(document({element(5, 1), element(5, 2), element(9, 3)}, R"("next_id":7,)"));
    auto& q = load_and_install();
    ASSERT_EQ(q.events.size(), 3u);
    EXPECT_EQ(q.events[0].id, 5u);
    EXPECT_EQ(q.events[1].id, 7u);
    EXPECT_EQ(q.events[2].id, 8u);
    EXPECT_EQ(q.next_id, 9u);
    auto renumbered = cap_->find("halvern_core::agent_events",
                                 "agent events: ids in the queue on disk repeated or ran past its next id; given new "
                                 "ones");
    ASSERT_EQ(renumbered.size(), 1u);
    EXPECT_EQ(renumbered[0].field_text("renumbered"), "2");
}

TEST_F(AgentQueueLoadTest, MoreThanTheCapDropsTheOldestSecureDesktopEventsFirst) {
    std::vector<std::string> elements;
    for (int i = 0; i < 70; ++i) elements.push_back(element(i, 100 + i, i % 10 == 3 ? "secure_desktop_ended" : ""));
    write_file(document(elements, R"("next_id":100,)"));
    auto& q = load_and_install();
    ASSERT_EQ(q.events.size(), 64u);
    EXPECT_EQ(q.dropped, 6u);
    // The seven secure-desktop events were at 3, 13, … 63: the six oldest went.
    std::size_t desktops = 0;
    for (const auto& s : q.events) desktops += s.event.kind.index() == 5;
    EXPECT_EQ(desktops, 1u);
    EXPECT_EQ(q.events.front().id, 0u);
    auto warned = cap_->find("halvern_core::agent_events",
                             "agent events: the queue on disk holds more than the cap; the oldest are dropped");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("dropped"), "6");
    EXPECT_EQ(warned[0].field_text("dropped_ever"), "6");
    auto read = cap_->find("halvern_core::agent_events", "agent events: the queue the last run left read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].field_text("waiting"), "64");
    // Nothing is written at load.
    EXPECT_NE(file_text().find("\"dropped\":0"), std::string::npos);
}

TEST_F(AgentQueueLoadTest, InstallingClaimsOnceAndWakesForWhatWaits) {
    write_file(document({element(1, 10)}));
    auto& q = load_and_install();
    EXPECT_TRUE(q.claimed);
    EXPECT_TRUE(q.wake.take());
    EXPECT_EQ(cap_->count("agent events: the queue is this process's; sent once a connection is up"), 1u);
    auto other = load_agent_event_queue(dir_.path(), options());
    install_agent_event_queue(other, slot_);
    EXPECT_EQ(cap_->count("agent events: a queue was installed already; that one stays"), 1u);
    EXPECT_EQ(slot_.get(), &q);
    install_agent_event_queue(nullptr, slot_);
    EXPECT_EQ(cap_->find("halvern_app_lib",
                         "agent events: no queue; this PC's events (starts, updates, the driver, settings) are not sent")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::core::agent_events::testing

/*
 * Drives file-backed named events through their life: absent, created, shared by a second holder,
 * released and created again, then refused where the name is a symbolic link. An event exists only
 * while someone holds it, so the order of creates and resets decides each result.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/named_event.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace hp = halvern::platform;

TEST(NamedEvent, LiveHolderSharesADeadRunsFileIsTakenOver) {
    hp::TempDir dir;
    auto events = hp::file_named_events(dir.path());
    const char* name = "Halvern.GameHelper.Allow";
    // Two layers: the outer result carries a failure, the inner optional is empty when there is no
    // event, else its state.
    EXPECT_EQ(events->test(name).value(), std::nullopt) << "no file: no event";

    auto first = events->create(name);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->already_existed);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(first->event->set(true));
    EXPECT_EQ(events->test(name).value(), std::optional<bool>(true));

    // A second maker while the first lives (open file descriptions conflict
    // even inside one process).
    auto second = events->create(name);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->already_existed);
    ASSERT_TRUE(second->event->set(false));
    // The second holder's change is read back by name, so both holders act on one state.
    EXPECT_EQ(events->test(name).value(), std::optional<bool>(false));

    // Both holders must go first; either one left would keep the event alive.
    first->event.reset();
    second->event.reset();
    EXPECT_EQ(events->test(name).value(), std::nullopt) << "nobody holds it: no event";
    auto third = events->create(name);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->already_existed) << "a dead run's file is taken over";
}

TEST(NamedEvent, ALinkIsNoEvent) {
    hp::TempDir dir;
    hp::write_text(dir.path() / "target", "1");
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "ev");
    auto events = hp::file_named_events(dir.path());
    EXPECT_FALSE(events->create("ev"));
    // False here means an error, since a missing event would be a successful result holding
    // nullopt.
    EXPECT_FALSE(events->test("ev"));
}

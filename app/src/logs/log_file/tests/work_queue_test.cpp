#include "app/src/logs/log_file/work_queue.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/line_format.hpp"

namespace halvern::app::log_file {
namespace {

// What a batch holds, one text an entry: "text FILES|LINE", "parts
// FILES|LEVEL|MS|TARGET|BODY" (a record sent as logged shows its body as
// formatted) or "item KIND".
std::vector<std::string> read(WorkBatch& batch) {
    std::vector<std::string> out;
    batch.for_each(
        [&](const QueuedLine& l) {
            std::string files;
            for (std::size_t i = 0; i < l.file_count(); ++i) files += fmt::format("{}{}", i ? "," : "", l.file(i));
            std::string body;
            l.append_body(body);
            out.push_back(l.formatted ? fmt::format("text {}|{}", files, l.text)
                                      : fmt::format("parts {}|{}|{}|{}|{}", files, static_cast<int>(l.level),
                                                    l.wall_unix_ms, l.target, body));
            return true;
        },
        [&](LogWork& item) {
            out.push_back(std::holds_alternative<Sweep>(item) ? "item sweep" : "item other");
            return true;
        });
    return out;
}

std::vector<std::string> take_all(WorkReceiver& rx) {
    WorkBatch batch;
    if (!rx.try_take(batch)) return {};
    return read(batch);
}

// Entries of every kind and size, a line longer than a block among them,
// come out whole and in order, over many blocks and takes, with the blocks
// reused between takes.
TEST(WorkQueue, EntriesComeOutWholeAndInOrderAcrossBlocks) {
    auto [tx, rx] = work_queue();
    const std::uint64_t one[] = {0};
    const std::uint64_t three[] = {4, 0, 9};
    std::vector<std::string> expected;
    std::vector<std::string> got;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3000; ++i) {
            const std::string line = fmt::format("r{} line {} {}\n", round, i, std::string(static_cast<std::size_t>(i % 97), 'x'));
            if (i % 7 == 3) {
                log::Record r;
                r.level = log::Level::Debug;
                r.target = "pelago::rtc";
                r.wall_unix_ms = i;
                r.message = line;
                r.fields = {{"i", i}, {"name", std::string(static_cast<std::size_t>(i % 13), 'n')}};
                ASSERT_TRUE(tx.send_record(one, r));
                std::string body;
                log::append_line_body(body, r);
                expected.push_back(fmt::format("parts 0|{}|{}|pelago::rtc|{}", static_cast<int>(log::Level::Debug), i, body));
            } else if (i % 5 == 0) {
                ASSERT_TRUE(tx.send_parts(three, {1'700'000'000'000 + i, log::Level::Warn, "halvern_core::agent", line}));
                expected.push_back(fmt::format("parts 4,0,9|{}|{}|halvern_core::agent|{}",
                                               static_cast<int>(log::Level::Warn), 1'700'000'000'000 + i, line));
            } else {
                ASSERT_TRUE(tx.send_text(one, line));
                expected.push_back("text 0|" + line);
            }
            if (i % 1000 == 0) {
                ASSERT_TRUE(tx.try_send(Sweep{}));
                expected.push_back("item sweep");
            }
        }
        const std::string huge(200'000, 'h');
        ASSERT_TRUE(tx.send_text(one, huge));
        expected.push_back("text 0|" + huge);
        log::Record huge_record;
        huge_record.target = "pelago::rtc";
        huge_record.message = huge;
        huge_record.fields = {{"big", huge}};
        ASSERT_TRUE(tx.send_record(three, huge_record));
        std::string huge_body;
        log::append_line_body(huge_body, huge_record);
        expected.push_back(fmt::format("parts 4,0,9|{}|0|pelago::rtc|{}", static_cast<int>(log::Level::Info), huge_body));
        for (auto& e : take_all(rx)) got.push_back(std::move(e));
    }
    EXPECT_TRUE(take_all(rx).empty());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
}

TEST(WorkQueue, ClosingEitherEnd) {
    const std::uint64_t one[] = {0};
    {
        // The writer gone: sends fail, the item with them.
        auto [tx, rx] = work_queue();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send_text(one, "late\n"));
        EXPECT_FALSE(tx.try_send(Sweep{}));
    }
    {
        // Every sender gone: what was queued is still taken, then the end.
        auto [tx, rx] = work_queue();
        ASSERT_TRUE(tx.send_text(one, "last\n"));
        auto copy = tx;
        { auto gone = std::move(tx); }
        ASSERT_TRUE(copy.send_text(one, "really last\n"));
        { auto gone = std::move(copy); }
        WorkBatch batch;
        ASSERT_TRUE(rx.take(batch));
        EXPECT_EQ(read(batch), (std::vector<std::string>{"text 0|last\n", "text 0|really last\n"}));
        batch.clear();
        EXPECT_FALSE(rx.take(batch));
    }
}

// A writer on its own thread, taking as the real one does, while a sender
// sends as fast as it can and then in a trickle: nothing lost, doubled or
// reordered, whether the writer was busy, napping or asleep.
TEST(WorkQueue, AWriterThreadSeesEveryLineInOrder) {
    auto [tx, rx] = work_queue();
    constexpr int kBurst = 200'000;
    constexpr int kTrickle = 200;
    std::vector<int> seen;
    seen.reserve(kBurst + kTrickle);
    bool in_order = true;
    std::thread writer([&, r = std::move(rx)]() mutable {
        WorkBatch batch;
        while (r.take(batch)) {
            batch.for_each(
                [&](const QueuedLine& l) {
                    const int n = std::stoi(std::string(l.text));
                    in_order = in_order && n == static_cast<int>(seen.size());
                    seen.push_back(n);
                    return true;
                },
                [](LogWork&) { return true; });
            batch.clear();
        }
    });
    const std::uint64_t one[] = {0};
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(tx.send_text(one, fmt::format("{}\n", i)));
    for (int i = kBurst; i < kBurst + kTrickle; ++i) {
        ASSERT_TRUE(tx.send_text(one, fmt::format("{}\n", i)));
        // Now and then long enough for the writer to go to sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 20 == 0 ? 2000 : 20));
    }
    { auto gone = std::move(tx); }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kBurst + kTrickle));
}

}  // namespace
}  // namespace halvern::app::log_file

/*
 * Reads a process's path, identity, thread states and integrity level by pid, and turns failures
 * into values or texts. The thread count and the integrity level arrive as raw bytes, so each is
 * split in two: one function obtains the buffer, and another checks its bounds and decodes it
 * without touching the desktop. The decoders take offsets and counts from the bytes themselves, so
 * each must be checked before it is used for a read.
 */
#include "game-helper/windows/processes.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "game-helper/windows/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper::windows {

namespace {

constexpr std::size_t kFirstBuffer = 524'288;
constexpr std::size_t kFirstGrowth = 1'048'576;
constexpr std::size_t kHeadroom = 65'536;
// Together with kHeadroom this makes 67,108,864 bytes, exactly 64 MiB and a multiple of 8, so
// rounding up cannot push a buffer past that.
constexpr std::size_t kLargestWanted = 67'043'328;
constexpr int kMostCalls = 4;
constexpr std::size_t kHeader = 256;
constexpr std::size_t kThreadEntry = 80;

// Copies instead of casting, so `at` need not be aligned for T. It checks no bounds: the caller
// must have shown that `at + sizeof(T)` lies inside `bytes`.
template <typename T>
T read_at(std::span<const std::byte> bytes, std::size_t at) {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// Subtracts rather than adding `at + size`, which could wrap. The first test keeps `limit - at`
// from going below zero.
bool fits(std::size_t at, std::size_t size, std::size_t limit) { return at <= limit && size <= limit - at; }

}  // namespace

std::expected<std::string, WindowsError> process_image_path(platform::HelperDesktop& desktop, std::uint32_t pid) {
    auto path = desktop.process_image(pid);
    if (!path) return std::unexpected(windows_error(path.error()));
    return *path;
}

std::expected<ProcessIdentity, std::string> identify_process(platform::HelperDesktop& desktop, std::uint32_t session_id,
                                                             const Record& record, std::uint32_t pid) {
    auto facts = desktop.process_facts(pid);
    if (!facts) {
        // The step that failed selects the wording. Session and exe are compared only once all the
        // facts were read, so a process that cannot be opened is reported as such whatever its
        // session.
        auto text = windows_error(facts.error().error).text;
        switch (facts.error().step) {
            case platform::FactStep::session: return std::unexpected(fmt::format("its session not read ({})", text));
            case platform::FactStep::open: return std::unexpected(fmt::format("not opened ({})", text));
            case platform::FactStep::path: return std::unexpected(fmt::format("its path not read ({})", text));
            case platform::FactStep::start: return std::unexpected(fmt::format("its start not read ({})", text));
        }
    }
    if (facts->session_id != session_id) {
        return std::unexpected(fmt::format("in another Windows session ({})", facts->session_id));
    }
    if (!i18n::same_exe_path(facts->image_path, record.launch_exe) &&
        !i18n::same_exe_path(facts->image_path, record.window_exe)) {
        return std::unexpected(fmt::format("not the game's exe any more ({})", facts->image_path));
    }
    // The start time goes with the pid because Windows may give the same pid to a later process.
    return ProcessIdentity{facts->image_path, facts->started, pid};
}

std::expected<SuspendedThreads, std::string> walk_process_list(std::span<const std::byte> list, std::size_t readable,
                                                               std::uint32_t pid) {
    readable = std::min(readable, list.size());
    std::size_t at = 0;
    while (true) {
        // Covers the reads at offsets 0, 4 and 80 below, and also guarantees that `readable -
        // first` cannot go below zero.
        if (!fits(at, kHeader, readable)) return std::unexpected(std::string("the process list ends inside an entry"));
        auto next = read_at<std::uint32_t>(list, at);
        auto count = read_at<std::uint32_t>(list, at + 4);
        auto id = read_at<std::uint64_t>(list, at + 80);
        if (id == pid) {
            if (count == 0) return SuspendedThreads{0, 0};
            std::size_t first = at + kHeader;
            // Divides so that a huge count cannot overflow a product. With 415 readable bytes and
            // the entry at 0, (415 - 256) / 80 is 1, so two threads are refused; 416 bytes would
            // hold both.
            if (count > (readable - first) / kThreadEntry) {
                return std::unexpected(std::string("the thread list ends inside an entry"));
            }
            SuspendedThreads out{0, count};
            for (std::uint32_t i = 0; i < count; ++i) {
                auto state = read_at<std::uint32_t>(list, first + i * kThreadEntry + 68);
                auto reason = read_at<std::uint32_t>(list, first + i * kThreadEntry + 72);
                // Both numbers must match: the pair 5, 12 is counted, while 5, 4 and 2, 0 are not.
                if (state == 5 && (reason == 5 || reason == 12)) ++out.suspended;
            }
            return out;
        }
        // `next` is relative to the current entry, and 0 marks the last one. As it is nonzero from
        // here on and the sum is checked for wrapping, `at` grows on each turn and the walk must
        // end.
        if (next == 0) return std::unexpected(fmt::format("pid {} is not in the process list (it ended)", pid));
        if (at > std::numeric_limits<std::size_t>::max() - next) {
            return std::unexpected(std::string("the process list ends inside an entry"));
        }
        at += next;
    }
}

std::expected<SuspendedThreads, std::string> count_suspended_threads(platform::HelperDesktop& desktop,
                                                                     std::uint32_t pid) {
    std::vector<std::byte> buffer(kFirstBuffer);
    int calls = 0;
    while (true) {
        auto answer = desktop.query_process_list(buffer);
        ++calls;
        // Must come before the test for negative statuses, because this status is negative too and
        // would otherwise end the search instead of enlarging the buffer.
        if (static_cast<std::uint32_t>(answer.status) == platform::kStatusInfoLengthMismatch) {
            // Growth never relies on the reported length alone. If 2,000,000 is reported every
            // time, the buffer becomes 2,065,536 bytes, then 4,196,608, then 8,458,752, and the
            // fourth mismatch gives up.
            std::size_t base = calls == 1 ? kFirstGrowth : buffer.size() * 2;
            std::size_t wanted = std::max<std::size_t>(answer.return_length, base);
            // Comes before the call limit, so an oversized demand is reported with its size even
            // on the last call.
            if (wanted > kLargestWanted) {
                return std::unexpected(fmt::format("the process list needs {} bytes", wanted + kHeadroom));
            }
            if (calls == kMostCalls) return std::unexpected(std::string("the process list kept growing"));
            std::size_t size = (wanted + kHeadroom + 7) / 8 * 8;
            buffer.assign(size, std::byte{0});
            continue;
        }
        if (answer.status < 0) {
            return std::unexpected(
                fmt::format("NtQuerySystemInformation: 0x{:08x}", static_cast<std::uint32_t>(answer.status)));
        }
        // Limits the walk to what was reported as written, so the zeroed rest of the buffer is not
        // taken for an entry.
        return walk_process_list(buffer, std::min<std::size_t>(buffer.size(), answer.return_length), pid);
    }
}

std::expected<std::uint32_t, std::string> read_integrity_label(
    std::span<const std::byte, platform::kIntegrityBufferSize> buffer, std::uint32_t written) {
    constexpr std::size_t kLabel = 16;
    if (written < kLabel || written > buffer.size()) {
        return std::unexpected(fmt::format("its integrity level came as {} bytes (a label takes {}, the buffer {})",
                                           written, kLabel, buffer.size()));
    }
    // The label begins with the absolute address of its SID, which points into this same buffer.
    // The bytes must therefore be decoded where they were written: a copy elsewhere would fail the
    // range test below.
    auto sid = read_at<std::uint64_t>(buffer, 0);
    auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
    // The SID's fixed part (8 bytes) must lie in what was written.
    if (sid < start || sid - start > written || written - (sid - start) < 8) {
        return std::unexpected(fmt::format(
            "its integrity label's SID is not inside what Windows wrote (0x{:x}, the buffer at 0x{:x}, {} bytes)", sid,
            start, written));
    }
    std::size_t at = static_cast<std::size_t>(sid - start);
    auto revision = static_cast<std::uint8_t>(buffer[at]);
    auto count = static_cast<std::uint8_t>(buffer[at + 1]);
    // The SID takes 8 bytes plus 4 for each sub-authority. One at offset 16 with a single
    // sub-authority thus needs 28 written bytes.
    if (revision != 1 || count > 15 || written - at < 8 + 4u * count) {
        return std::unexpected(std::string("its integrity label's SID is not valid"));
    }
    // Without this test `count - 1` below would be negative and the offset would wrap.
    if (count == 0) return std::unexpected(std::string("its integrity label has no sub-authority"));
    // The last sub-authority is the RID. With the SID at 16 and a count of 1 it is read at offset
    // 24.
    return read_at<std::uint32_t>(buffer, at + 8 + 4u * (count - 1));
}

std::expected<std::uint32_t, std::string> token_integrity_rid(platform::HelperDesktop& desktop,
                                                              std::optional<std::uint32_t> pid) {
    alignas(8) std::array<std::byte, platform::kIntegrityBufferSize> buffer{};
    auto written = desktop.token_integrity(pid, buffer);
    if (!written) {
        auto text = windows_error(written.error().error).text;
        if (written.error().opening) return std::unexpected(fmt::format("open its token: {}", text));
        return std::unexpected(fmt::format("read its integrity level: {}", text));
    }
    return read_integrity_label(buffer, *written);
}

}  // namespace halvern::game_helper::windows

/*
 * Runs find_fakerinput_device against simulated HID interfaces and checks its three outcomes: a
 * ready device, absent, or an error. The probe walks the enumeration, sorts out the interfaces
 * that are its own, classifies their collections as control, API, other or incompatible, and then
 * opens what it needs. Each result is checked together with the handles left open and the summary
 * line in the log. ProbeSummaryBook remembers the last summary between probes, so tests that want
 * the full line start with a new one.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/platform/probe.hpp"

namespace halvern::input {
namespace {

using platform::OsError;
using platform::SimHidInterface;

constexpr std::string_view kTarget = "halvern_input::fakerinput::platform";
// Error texts carry the code as an HRESULT, 0x80070000 plus the code, so 5 shows up as 0x80070005
// and 31 as 0x8007001F.
const OsError kDenied{5, "Access is denied."};

// Usage 1 is the control collection and usage 2 the API one. The default length of 65 is the
// accepted output report length. The attributes keep their defaults, by which the probe takes the
// interface as its own.
SimHidInterface collection(std::u16string path, std::uint16_t usage, std::uint16_t length = 65) {
    SimHidInterface i;
    i.path = std::move(path);
    i.caps = {0xFF00, usage, length};
    return i;
}

SimHidInterface other_device(std::u16string path) {
    SimHidInterface i;
    i.path = std::move(path);
    // Any vendor and product pair the probe does not look for will do; such an interface is
    // counted in interfaces but not in ours.
    i.attributes = {0x046D, 0xC52B};
    return i;
}

struct ProbeCase {
    std::string name;
    std::vector<SimHidInterface> interfaces;
    std::string outcome;  // "ready", "absent" or the error's text
    std::string summary;  // the collections=… control=… api=… part
    // The default fits a case with two readable collections that are both ours; other mixtures
    // must spell out their counters.
    std::string counters = "interfaces=2 unopened=0 unreadable=0 pathless=0 ours=2";
};

TEST(FakerInputProbe, OutcomesErrorsAndTheSummary) {
    // Each variant breaks one step of the probe: reading the path, the API version, the feature
    // query, the open for writing, the first open, the attributes or the capabilities.
    auto bad_path = collection(u"\\\\?\\hid#a", 1);
    bad_path.path_size = 4;
    auto version2 = collection(u"\\\\?\\hid#api", 2);
    version2.api_version = 2;
    auto no_feature = collection(u"\\\\?\\hid#api", 2);
    no_feature.feature_error = OsError{31, "A device attached to the system is not functioning."};
    auto unwritable = collection(u"\\\\?\\hid#c1", 1);
    unwritable.write_open_error = kDenied;
    auto unopened = collection(u"\\\\?\\hid#u", 1);
    unopened.open_error = kDenied;
    auto unreadable = collection(u"\\\\?\\hid#r", 1);
    unreadable.attributes_error = kDenied;
    auto parse_fails = collection(u"\\\\?\\hid#p", 1);
    parse_fails.caps_status = -1072627711;
    const auto control = collection(u"\\\\?\\hid#control", 1);
    const auto api = collection(u"\\\\?\\hid#api", 2);
    // An interface that can't be opened or read can't be recognised as ours, so it is only counted
    // and the outcome stays absent. A bad path or a failed parse becomes the error when no usable
    // pair turns up, but a bad path is passed over when one does. The control and api flags say
    // that a collection was found, not that it works: an unsupported version still shows both as
    // true.
    const std::vector<ProbeCase> cases = {
        {"nothing", {}, "absent", "collections=- control=false api=false outcome=absent",
         "interfaces=0 unopened=0 unreadable=0 pathless=0 ours=0"},
        {"ready", {control, api}, "ready", "collections=ff00:0001/control,ff00:0002/api control=true api=true outcome=ready"},
        {"control only", {control, other_device(u"\\\\?\\hid#mouse")},
         "FakerInput installation is incomplete: missing control or API collection",
         "collections=ff00:0001/control control=true api=false outcome=error",
         "interfaces=2 unopened=0 unreadable=0 pathless=0 ours=1"},
        {"api version", {control, version2}, "unsupported FakerInput API version 2",
         "collections=ff00:0001/control,ff00:0002/api control=true api=true outcome=error"},
        {"feature query", {control, no_feature},
         "FakerInput API feature query failed: A device attached to the system is not functioning. (0x8007001F)",
         "collections=ff00:0001/control,ff00:0002/api control=true api=true outcome=error"},
        {"incompatible", {collection(u"\\\\?\\hid#x", 1, 64), collection(u"\\\\?\\hid#y", 3)},
         "unexpected FakerInput output report length 64 (collection ff00:0001)",
         "collections=ff00:0001/incompatible,ff00:0003/other control=false api=false outcome=error"},
        {"a bad path first", {bad_path, control, api}, "ready",
         "collections=ff00:0001/control,ff00:0002/api control=true api=true outcome=ready",
         "interfaces=3 unopened=0 unreadable=0 pathless=1 ours=2"},
        {"only a bad path", {bad_path}, "invalid HID interface path size 4",
         "collections=- control=false api=false outcome=error", "interfaces=1 unopened=0 unreadable=0 pathless=1 ours=0"},
        {"unopened and unreadable are no errors", {unopened, unreadable}, "absent",
         "collections=- control=false api=false outcome=absent", "interfaces=2 unopened=1 unreadable=1 pathless=0 ours=0"},
        {"a failed parse", {parse_fails}, "parsing FakerInput HID capabilities: NTSTATUS(-1072627711)",
         "collections=- control=false api=false outcome=error", "interfaces=1 unopened=0 unreadable=0 pathless=0 ours=1"},
        {"the second of a kind when the first does not open", {unwritable, control, api}, "ready",
         "collections=ff00:0001/control,ff00:0001/control,ff00:0002/api control=true api=true outcome=ready",
         "interfaces=3 unopened=0 unreadable=0 pathless=0 ours=3"},
    };
    for (const auto& c : cases) {
        // Capture, devices and book are new for each case. With a shared book, a summary equal to
        // the previous one would be logged in its short form and the search for the full line
        // would fail.
        log::ScopedCapture log;
        platform::SimHidDevices hid;
        hid.interfaces = c.interfaces;
        ProbeSummaryBook book;
        const FakerInputProbe result = find_fakerinput_device(hid, book);
        if (c.outcome == "ready") {
            ASSERT_TRUE(std::holds_alternative<FakerInputDevice>(result)) << c.name;
            const auto& d = std::get<FakerInputDevice>(result);
            // Only the two handed over stay open.
            EXPECT_EQ(hid.open, (std::set<platform::HidHandle>{d.control, d.write_event})) << c.name;
        } else if (c.outcome == "absent") {
            EXPECT_TRUE(std::holds_alternative<ProbeAbsent>(result)) << c.name;
            EXPECT_TRUE(hid.open.empty()) << c.name;
        } else {
            // An outcome other than ready and absent is the exact error text. An error must hand
            // over nothing, so the set of open handles has to be empty.
            ASSERT_TRUE(std::holds_alternative<base::Error>(result)) << c.name;
            EXPECT_EQ(std::get<base::Error>(result).display(), c.outcome) << c.name;
            EXPECT_TRUE(hid.open.empty()) << c.name;
        }
        // The enumeration is closed whatever the outcome.
        EXPECT_FALSE(hid.enumeration_open) << c.name;
        const auto lines = log->find(kTarget, "FakerInput probe (no input sent)");
        ASSERT_EQ(lines.size(), 1U) << c.name;
        const auto& l = lines[0];
        // The counters and the rest of the line are compared as two strings, so a mismatch shows
        // the whole state at once.
        const std::string summary = "interfaces=" + l.field_text("interfaces") + " unopened=" + l.field_text("unopened") +
                                    " unreadable=" + l.field_text("unreadable") + " pathless=" +
                                    l.field_text("pathless") + " ours=" + l.field_text("ours");
        EXPECT_EQ(summary, c.counters) << c.name;
        EXPECT_EQ("collections=" + l.field_text("collections") + " control=" + l.field_text("control") +
                      " api=" + l.field_text("api") + " outcome=" + l.field_text("outcome"),
                  c.summary)
            << c.name;
    }
}

TEST(FakerInputProbe, TheSummaryIsLoggedInFullOncePerChange) {
    log::ScopedCapture log;
    platform::SimHidDevices hid;
    ProbeSummaryBook book;
    // The first probe logs the full line; the second finds the same summary in the book and logs
    // the short one, with the summary in a single field.
    for (int i = 0; i < 2; ++i) (void)find_fakerinput_device(hid, book);
    EXPECT_EQ(log->find(kTarget, "FakerInput probe (no input sent)").size(), 1U);
    const auto same = log->find(kTarget, "FakerInput probe: as the last one");
    ASSERT_EQ(same.size(), 1U);
    EXPECT_EQ(same[0].field_text("summary"),
              "interfaces=0 unopened=0 unreadable=0 pathless=0 ours=0 collections=- control=false api=false "
              "outcome=absent");
    // One control collection changes the counters and the outcome, so the full line is logged a
    // second time.
    hid.interfaces = {collection(u"\\\\?\\hid#c", 1)};
    (void)find_fakerinput_device(hid, book);
    EXPECT_EQ(log->find(kTarget, "FakerInput probe (no input sent)").size(), 2U);
}

TEST(FakerInputProbe, EarlyEndsAndLateFailuresCloseWhatWasOpened) {
    {
        log::ScopedCapture log;
        platform::SimHidDevices hid;
        // The enumeration never starts, so there is nothing to sum up and no summary line is
        // logged.
        hid.enumeration_error = kDenied;
        ProbeSummaryBook book;
        const auto r = find_fakerinput_device(hid, book);
        EXPECT_EQ(std::get<base::Error>(r).display(), "Access is denied. (0x80070005)");
        EXPECT_TRUE(log->find(kTarget, "FakerInput probe (no input sent)").empty());
    }
    {
        log::ScopedCapture log;
        platform::SimHidDevices hid;
        hid.interfaces = {collection(u"\\\\?\\hid#c", 1), collection(u"\\\\?\\hid#a", 2)};
        // The failure comes at index 1, after the first interface was delivered. The probe gives
        // up without a summary, and whatever it opened for that first interface must be closed.
        hid.enum_error_at = std::pair{1U, OsError{31, "A device attached to the system is not functioning."}};
        ProbeSummaryBook book;
        const auto r = find_fakerinput_device(hid, book);
        EXPECT_EQ(std::get<base::Error>(r).display(),
                  "enumerating HID interfaces: A device attached to the system is not functioning. (0x8007001F)");
        EXPECT_FALSE(hid.enumeration_open);
        EXPECT_TRUE(hid.open.empty());
        EXPECT_TRUE(log->find(kTarget, "FakerInput probe (no input sent)").empty());
    }
    {
        log::ScopedCapture log;
        platform::SimHidDevices hid;
        hid.interfaces = {collection(u"\\\\?\\hid#c", 1), collection(u"\\\\?\\hid#a", 2)};
        // Both collections are good here and the write event is what fails, late enough that
        // handles are already open. They must be closed before the error is returned.
        hid.event_error = OsError{8, "Not enough memory resources are available to process this command."};
        hid.close_enumeration_error = kDenied;
        ProbeSummaryBook book;
        const auto r = find_fakerinput_device(hid, book);
        EXPECT_TRUE(std::holds_alternative<base::Error>(r));
        EXPECT_TRUE(hid.open.empty());
        // A failure to close the enumeration has no place in the result, so the log is where it
        // shows.
        EXPECT_EQ(log->find(kTarget, "closing FakerInput device enumeration failed").size(), 1U);
    }
}

}  // namespace
}  // namespace halvern::input

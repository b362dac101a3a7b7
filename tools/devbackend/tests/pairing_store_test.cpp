// The stand-in backend's kept pairings: the record round-trips through its
// text, and the strict reader refuses every file that is not exactly it.

#include "tools/devbackend/pairing_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace halvern::devbackend {
namespace {

// Both tests that use this state need it to satisfy the strict reader. The person is added before
// the binding because a binding to an unlisted person is refused. pc-1 is never passed to
// add_device, so bind itself has to list the device. pc-2 stays without a binding, which the
// record must also keep.
PairingState sample() {
    PairingState s;
    s.add_person({4242, "Vera", "vera"});
    s.bind("pc-1", 4242, "owner");
    s.add_device("pc-2");
    return s;
}

TEST(PairingStore, TheRecordRoundTripsAndChangesOnlyWhenSomethingChanged) {
    PairingState s = sample();
    EXPECT_EQ(parse_pairing_state(pairing_state_text(s)), s);
    // Each mutator returns whether it changed anything. A binding is keyed by device and person,
    // so the same role again gives false, and "guest" replaces "owner" in place, leaving one
    // binding.
    EXPECT_FALSE(s.bind("pc-1", 4242, "owner"));
    EXPECT_TRUE(s.bind("pc-1", 4242, "guest"));
    EXPECT_EQ(s.bindings.size(), 1u);
    EXPECT_FALSE(s.add_device("pc-2"));
    EXPECT_FALSE(s.add_person({4242, "Vera", "vera"}));
    // People are keyed by their id: a new first name for 4242 updates the entry and counts as a
    // change.
    EXPECT_TRUE(s.add_person({4242, "Vera B", "vera"}));
    EXPECT_EQ(s.people.size(), 1u);
}

TEST(PairingStore, TheStrictReaderRefusesWhatIsNotExactlyTheRecord) {
    const std::string person = R"({"telegram_user_id":1,"first_name":"A","username":"a"})";
    // The fragments are pasted in raw, so a caller supplies its own commas, and an empty string
    // gives an empty array.
    auto record = [&](const std::string& people, const std::string& devices, const std::string& bindings) {
        return R"({"version":1,"people":[)" + people + R"(],"devices":[)" + devices + R"(],"bindings":[)" + bindings +
               "]}";
    };
    struct Row {
        const char* why;
        std::string text;
    };
    // Each row breaks one rule and keeps the rest valid, so a refusal points at that rule. The
    // last row's two bindings differ in role, which shows that device and person alone make a
    // duplicate.
    const Row rows[] = {
        {"not JSON", R"({"version":1,)"},
        {"not an object", "[]"},
        {"another version", R"({"version":2,"people":[],"devices":[],"bindings":[]})"},
        {"a member missing", R"({"version":1,"people":[],"devices":[]})"},
        {"an unknown member", R"({"version":1,"people":[],"devices":[],"bindings":[],"extra":0})"},
        {"a person's id as text", record(R"({"telegram_user_id":"1","first_name":"A","username":"a"})", "", "")},
        {"a person twice", record(person + "," + person, "", "")},
        {"an empty device id", record("", R"("")", "")},
        {"a device twice", record("", R"("pc","pc")", "")},
        {"a role of another name", record(person, R"("pc")", R"({"device_id":"pc","telegram_user_id":1,"role":"admin"})")},
        {"an unlisted device", record(person, "", R"({"device_id":"pc","telegram_user_id":1,"role":"owner"})")},
        {"an unlisted person", record("", R"("pc")", R"({"device_id":"pc","telegram_user_id":1,"role":"owner"})")},
        {"a binding twice", record(person, R"("pc")",
                                   R"({"device_id":"pc","telegram_user_id":1,"role":"owner"},)"
                                   R"({"device_id":"pc","telegram_user_id":1,"role":"guest"})")},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(parse_pairing_state(row.text).has_value()) << row.why;
    }
    // The same helper with sound fragments must be accepted, or the refusals above could come from
    // the helper's own text.
    EXPECT_TRUE(parse_pairing_state(record(person, R"("pc")", R"({"device_id":"pc","telegram_user_id":1,"role":"guest"})")));
}

TEST(PairingStore, TheFileIsWrittenWholePrivateAndReadBack) {
    const halvern::base::testing::TempDir scratch("halvern-pairing-store");
    const auto& folder = scratch.path();
    const auto file = folder / "state.json";
    // The outer result tells whether reading worked, the inner optional whether there was a file.
    // A missing file is therefore a success without a state.
    auto none = read_pairing_state(file);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(write_pairing_state(file, sample()).has_value());
    // The mask leaves just the permission bits, which must be exactly owner read and write.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    auto back = read_pairing_state(file);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, sample());
    // The temporary stream truncates the file and closes at the end of this statement, so the
    // reader meets a lone brace. Unlike a missing file, that is an error.
    std::ofstream(file) << "{";
    EXPECT_FALSE(read_pairing_state(file).has_value());
}

}  // namespace
}  // namespace halvern::devbackend

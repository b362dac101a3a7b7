#include "core/state/config/device_name.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/state/config/autostart_offer.hpp"

namespace halvern::core::config {
namespace {

using Kind = DeviceNameError::Kind;

TEST(ValidateDeviceName, Rule) {
    std::string cyr64;
    for (int i = 0; i < 64; ++i) cyr64 += "ж";
    struct Row {
        std::string text;
        std::optional<Kind> error;
        std::string valid;
    };
    const Row rows[] = {
        {"  Gaming PC \t", std::nullopt, "Gaming PC"},
        {cyr64, std::nullopt, cyr64},
        {cyr64 + "ж", Kind::TooLong, ""},
        {"\u3000 \u00a0", Kind::Empty, ""},
        {"", Kind::Empty, ""},
        {"a\u0085b", Kind::ControlChar, ""},
        {"a\x7f" "b", Kind::ControlChar, ""},
        {"a\nb", Kind::ControlChar, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = validate_device_name(row.text);
        if (row.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().kind, *row.error);
        } else {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, row.valid);
        }
    }
    EXPECT_EQ(validate_device_name(cyr64 + "ж").error().display(),
              "a device name is at most 64 characters, this one is 65");
    EXPECT_EQ(validate_device_name(" ").error().display(), "a device name cannot be empty");
    EXPECT_EQ(validate_device_name("a\tb").error().display(), "a device name cannot hold control characters");
    EXPECT_EQ(validate_device_name("a\tb").error().code(), "control_char");
}

TEST(CleanDeviceName, MakesAValidName) {
    EXPECT_EQ(clean_device_name("  DESKTOP-1\t "), "DESKTOP-1");
    EXPECT_EQ(clean_device_name("a\nb"), "ab");
    EXPECT_EQ(clean_device_name("\x01\x02  \x03"), std::nullopt);
    // The cut exposes a space, which the check trims.
    std::string name = std::string(63, 'x') + " y";
    EXPECT_EQ(clean_device_name(name), std::string(63, 'x'));
}

TEST(DefaultDeviceName, ComputerNameOrMyPc) {
    platform::FakeEnvironment env{{"COMPUTERNAME", "  GAMER-PC\t "}};
    EXPECT_EQ(default_device_name(env), "GAMER-PC");
    log::ScopedCapture cap;
    env.set("COMPUTERNAME", "\x01 \x02 ");
    EXPECT_EQ(default_device_name(env), "My PC");
    auto l = cap->find("halvern_core::config", "no usable computer name for the default device name");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("fallback"), "My PC");
    EXPECT_EQ(l[0].field_text("computer_name"), "\x01 \x02 ");
    // Without COMPUTERNAME the host name stands in.
    env.unset("COMPUTERNAME");
    env.set_host_name("host-7");
    EXPECT_EQ(default_device_name(env), "host-7");
    env.set_host_name(std::nullopt);
    EXPECT_EQ(default_device_name(env), "My PC");
    EXPECT_EQ(cap->find("halvern_core::config", "no usable computer name for the default device name")[1].field_text(
                  "computer_name"),
              "none");
}

TEST(AutostartCard, States) {
    Config c;
    EXPECT_EQ(autostart_offer_state(c), AutostartOffer::NotYet);
    log::ScopedCapture cap;
    c.autostart = true;
    EXPECT_FALSE(offer_autostart_card(c));
    EXPECT_EQ(autostart_offer_state(c), AutostartOffer::NotYet);
    EXPECT_EQ(cap->count("autostart card: not offered after the first pairing: autostart is already on"), 1u);
    c.autostart = false;
    EXPECT_TRUE(offer_autostart_card(c));
    EXPECT_EQ(c.autostart_offer, "pending");
    EXPECT_FALSE(offer_autostart_card(c));
    auto again = cap->find("halvern_core::config",
                           "autostart card: not offered again after the first pairing (offered before)");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("offer"), "pending");
    EXPECT_TRUE(answer_autostart_card(c, "the main view's card"));
    EXPECT_EQ(c.autostart_offer, "answered");
    auto answered = cap->find("halvern_core::config", "autostart card: answered; it is never shown again");
    EXPECT_EQ(answered[0].field_text("was"), "pending");
    EXPECT_FALSE(answer_autostart_card(c, "Settings"));
    EXPECT_EQ(cap->count("autostart card: answered already; nothing to change"), 1u);
}

TEST(AutostartCard, AnsweredBeforeOfferedAndUnknownText) {
    Config c;
    log::ScopedCapture cap;
    EXPECT_TRUE(answer_autostart_card(c, "Settings"));
    EXPECT_EQ(cap->find("halvern_core::config", "autostart card: answered; it is never shown again")[0].field_text("was"),
              "not_yet");
    EXPECT_FALSE(offer_autostart_card(c));

    c.autostart_offer = "later";
    EXPECT_EQ(autostart_offer_state(c), AutostartOffer::Answered);
    auto l = cap->find("halvern_core::config", "config: an autostart_offer this build does not know; read as answered");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("value"), "later");
    EXPECT_FALSE(answer_autostart_card(c, "Settings"));
    EXPECT_EQ(c.autostart_offer, "later");
}

}  // namespace
}  // namespace halvern::core::config

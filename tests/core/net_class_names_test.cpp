// Net classes by name: the ground, power, high-speed and clock name lists of
// kicad_auto_classes.
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "kicad-core/geometry/net_classes.h"

namespace {

TEST(NetClassNames, NamesFallIntoTheFirstClassWhoseTestTheyPass) {
  struct Case {
    const char* net;
    std::optional<std::string_view> cls;
  } const cases[] = {
      {"+3V3", "Power"}, {"/PWR/3V3", "Power"}, {"VDD_3V3", "Power"}, {"VBAT", "Power"}, {"-12V", "Power"},
      {"GND", "GND"}, {"AGND", "GND"}, {"GND2", "GND"}, {"/ISO/GND_ISO", "GND"}, {"0V", "GND"},
      {"VSS_CLK", "GND"},  // ground is tested first
      {"VSYNC", std::nullopt},
      {"USB_D+", "HighSpeed"}, {"USB2_DP", "HighSpeed"}, {"DDR4_A0", "HighSpeed"}, {"DQ7", "HighSpeed"},
      {"DQ", std::nullopt}, {"DQS", "HighSpeed"}, {"DQS0", std::nullopt},
      {"SPI_SCK", "Clock"}, {"SYSCLK", "Clock"}, {"CLKIN", "Clock"}, {"OSC32", "Clock"}, {"XTALIN", "Clock"},
      {"/MCU/XI", "Clock"},
      {"Net-(R1-Pad1)", std::nullopt}, {"unconnected-(U1-PA0-Pad10)", std::nullopt}, {"SDA", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::names::net_class_of(c.net, kcore::names::ClassReading::LeafTokens), c.cls) << c.net;
}

// Ground and power follow their own name lists, token by token: where they
// part from the checks engine's supply and ground rule.
TEST(NetClassNames, GroundAndPowerFollowTheirNameLists) {
  struct Case {
    const char* net;
    std::optional<std::string_view> cls;
    const char* why;
  } const cases[] = {
      {"PWR_EN", "Power", "PWR is a power token"},
      {"VM", "Power", "VM is a power token"},
      {"VDC", "Power", "VDC is a power token"},
      {"VEE", "Power", "VEE is a power prefix"},
      {"VLED", "Power", "VLED is a power prefix"},
      {"AVCC", "Power", "AVCC is a power prefix"},
      {"V3V3", "Power", "a voltage after one leading V"},
      {"/PSU/1V8", "Power", "a voltage of digits and V"},
      {"5V0", "Power", "a voltage of digits and V"},
      {"VREF", std::nullopt, "VREF is in no list"},
      {"IOVDD", std::nullopt, "a power prefix counts only at a token's start"},
      {"SIGNDATA", std::nullopt, "GND counts only as a whole token"},
      {"EARTH", "GND", "EARTH is a ground token"},
      {"GNDPWR", "GND", "a ground token before a power one"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::names::net_class_of(c.net, kcore::names::ClassReading::LeafTokens), c.cls) << c.net << ": " << c.why;
}

}  // namespace

// Net classes by name: the high-speed and clock tokens, and where ground and
// supply follow the checks engine's one name rule rather than a longer list.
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

// Ground and supply come from the engine's rule (kcore::names); these names
// are where it differs from a longer token list of supply words.
TEST(NetClassNames, GroundAndSupplyFollowTheEnginesNameRule) {
  struct Case {
    const char* net;
    std::optional<std::string_view> cls;
    const char* why;
  } const cases[] = {
      {"PWR_EN", std::nullopt, "PWR is no rail prefix of the engine's"},
      {"VM", std::nullopt, "VM alone is no engine rail"},
      {"VDC", std::nullopt, "VDC is no engine rail"},
      {"VEE", std::nullopt, "VEE is no engine rail prefix"},
      {"VLED", std::nullopt, "VLED is no engine rail prefix"},
      {"AVCC", std::nullopt, "AVCC is no engine rail prefix"},
      {"VREF", "Power", "the engine counts VREF as a rail"},
      {"IOVDD", "Power", "the engine counts IOVDD as a rail"},
      {"SIGNDATA", "GND", "the engine finds GND anywhere in a name"},
      {"EARTH", std::nullopt, "EARTH is no engine ground"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::names::net_class_of(c.net, kcore::names::ClassReading::LeafTokens), c.cls) << c.net << ": " << c.why;
}

}  // namespace

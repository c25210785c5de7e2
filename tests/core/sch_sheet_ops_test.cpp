// Typed sheet ops run as one edit of a file: records of what each op did,
// and a refusal that names the op and the step, with the file untouched.
#include <gtest/gtest.h>

#include <variant>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-core/schematic/symbol_library.h"
#include "tests/core/sch_test_helpers.h"

namespace {

using namespace sch_test;
using kcore::SchPoint;
using kcore::SheetOpFault;

constexpr std::string_view kEmptySheet =
    "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"11111111-2222-3333-4444-555555555555\")\n"
    "\t(paper \"A4\")\n\t(lib_symbols)\n\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";

// A sheet file holding two resistors, R1 upright at (50.8, 50.8) and R2 at
// (76.2, 50.8), in a folder of its own.
struct TwoResistors {
  trelvo_test::TempDir dir{"sheet-ops-"};
  fs::path file = dir.path / "two.kicad_sch";
  kcore::KicadPaths paths;  // no kicad-cli: no ERC

  TwoResistors() {
    auto sheet = kcore::parse_schematic(kEmptySheet);
    EXPECT_TRUE(sheet);
    const std::string text = read_file(kSymbols9 / "Device.kicad_sym");
    auto def = kcore::load_symbol_flattened(text, "R");
    EXPECT_TRUE(def);
    for (auto [ref, x] : {std::pair{"R1", 50.8}, std::pair{"R2", 76.2}}) {
      kcore::PlaceRequest request;
      request.libId = "Device:R";
      request.reference = ref;
      request.x = x;
      request.y = 50.8;
      EXPECT_TRUE(kcore::place_symbol(*sheet, request, &*def));
    }
    write_file(file, kcore::sexpr_to_text(sheet->doc));
  }
};

TEST(SchTypedSheetOps, PinPairsAreWiredFromPinToPinAndRecordedOpByOp) {
  SCH_REQUIRE_PEER(kSymbols9);
  TwoResistors fixture;
  const std::vector<kcore::SheetOpRequest> ops{
      kcore::ConnectPinsRequest{{{"R1.1", "R2.1"}}, kcore::FirstAxis::ByTravel, {}},
      kcore::ConnectToNetRequest{{"R1.2", "R2.2"}, "GND", kcore::StubEnd::Label, kcore::LabelKind::Local, 2.54,
                                 std::nullopt, std::nullopt}};
  const kcore::SheetOpsOutcome done = kcore::run_sheet_ops(fixture.file, false, fixture.paths, ops);
  ASSERT_TRUE(done.done) << done.done.error().message;
  ASSERT_EQ(done.done->records.size(), 2u);

  const auto& pins = std::get<kcore::ConnectPinsRecord>(done.done->records[0]);
  ASSERT_EQ(pins.routes.size(), 1u);
  const kcore::PinRoute& route = pins.routes.front();
  EXPECT_FALSE(route.alreadyConnected);
  ASSERT_GE(route.points.size(), 2u);
  // The route starts and ends exactly on the pins it names.
  EXPECT_EQ(kcore::point_text(route.points.front().x, route.points.front().y),
            kcore::point_text(route.from.x, route.from.y));
  EXPECT_EQ(kcore::point_text(route.points.back().x, route.points.back().y), kcore::point_text(route.to.x, route.to.y));
  EXPECT_EQ(route.wires.size(), route.points.size() - 1);

  const auto& net = std::get<kcore::ConnectToNetRecord>(done.done->records[1]);
  ASSERT_EQ(net.stubs.size(), 2u);
  for (const kcore::NetStub& stub : net.stubs) {
    EXPECT_FALSE(stub.label.empty());
    EXPECT_FALSE(stub.powerReference);
  }

  // What the records name is what the file now holds.
  auto written = kcore::read_schematic(fixture.file);
  ASSERT_TRUE(written);
  for (const kcore::SymbolPin& end : {route.from, route.to, net.stubs[0].pin, net.stubs[1].pin})
    EXPECT_TRUE(kcore::pin_wired(written->doc.root, end)) << end.reference << "." << end.number;
  EXPECT_TRUE(fs::exists(fixture.file.string() + ".bak"));
}

TEST(SchTypedSheetOps, ARefusedOpNamesItsIndexAndStepAndWritesNothing) {
  SCH_REQUIRE_PEER(kSymbols9);
  struct Case {
    const char* name;
    kcore::SheetOpRequest refused;
    SheetOpFault fault;
    const char* code;
  };
  const Case cases[] = {
      {"unknown pin", kcore::ConnectPinsRequest{{{"R1.1", "R2.9"}}, kcore::FirstAxis::ByTravel, {}},
       SheetOpFault::Pin, "pin_not_found"},
      {"pins on one point", kcore::ConnectPinsRequest{{{"R1.1", "R1.1"}}, kcore::FirstAxis::ByTravel, {}},
       SheetOpFault::SamePoint, "same_point"},
      {"no bus on the sheet", kcore::ConnectToBusRequest{{"R1.1"}, {"D0"}, std::nullopt, std::nullopt, std::nullopt},
       SheetOpFault::BusUnnamed, "missing_arg"},
      {"power library missing",
       kcore::ConnectToNetRequest{{"R1.1"}, "VCC", kcore::StubEnd::Power, kcore::LabelKind::Local, 2.54,
                                  std::nullopt, "/nonexistent/power.kicad_sym"},
       SheetOpFault::Library, "symbol_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoResistors fixture;
    const std::string before = read_file(fixture.file);
    // A good op first: the refusal of the second undoes it too.
    const std::vector<kcore::SheetOpRequest> ops{
        kcore::WireRequest{{{10.16, 10.16}, {20.32, 10.16}}, true}, c.refused};
    const kcore::SheetOpsOutcome done = kcore::run_sheet_ops(fixture.file, false, fixture.paths, ops);
    ASSERT_FALSE(done.done);
    ASSERT_TRUE(done.refused);
    EXPECT_EQ(done.refused->index, 1u);
    EXPECT_EQ(done.refused->fault, c.fault);
    EXPECT_EQ(done.done.error().code, c.code) << done.done.error().message;
    EXPECT_EQ(read_file(fixture.file), before);
    EXPECT_FALSE(fs::exists(fixture.file.string() + ".bak"));
  }
}

TEST(SchTypedSheetOps, TheRoadsOwnRefusalIsNoOpsRefusal) {
  SCH_REQUIRE_PEER(kSymbols9);
  TwoResistors fixture;
  const std::vector<kcore::SheetOpRequest> ops{kcore::WireRequest{{{10.16, 10.16}, {20.32, 10.16}}, true}};
  const kcore::SheetOpsOutcome done =
      kcore::run_sheet_ops(fixture.file, false, fixture.paths, ops, std::string(64, '0'));
  ASSERT_FALSE(done.done);
  EXPECT_EQ(done.done.error().code, "stale_sheet");
  EXPECT_FALSE(done.refused);
}

}  // namespace

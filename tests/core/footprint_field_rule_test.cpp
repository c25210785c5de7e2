// A footprint's fields read alike by every tree that reads them, as KiCad 9's
// pcbnew reads them: of two holders of one field the later wins, an empty one
// too, and an fp_text reference or value holds its field like a property.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;

struct FieldReading {
  std::string ref, value;
};

TEST(FootprintFieldRule, EveryReaderAgreesWithKicad) {
  const auto board = trelvo_test::fixtures_dir() / "pcb/field_holders.kicad_pcb";
  const std::string text = trelvo_test::read_file(board);
  const trelvo_test::ArgvResult run = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad9, trelvo_test::source_dir() / "tests/support/footprint_fields_pcbnew.py",
      {board.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json kicad = json::parse(run.out);
  // What the fixture holds, footprint by footprint, and why KiCad reads it so.
  struct Case {
    const char* ref;
    const char* value;
    const char* why;
  };
  const Case cases[] = {
      {"R1", "second", "the later of two Value properties"},
      {"R2", "V2", "a later Reference after an empty one"},
      {"", "V3", "an empty Reference after R3"},
      {"F1", "V", "an fp_text reference after the property"},
      {"P2", "", "a property after the fp_text reference; no Value reads as KiCad's empty one"},
  };
  ASSERT_EQ(kicad.size(), std::size(cases));
  std::vector<FieldReading> readers[5];
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "fixture");
  ASSERT_TRUE(pcb) << pcb.error().message;
  for (const kcore::PcbFootprint& fp : pcb->footprints) readers[0].push_back({fp.reference, fp.value});
  const kcore::TokenDoc tokens = kcore::parse_token_tree(text);
  for (kcore::TokenTree fp : kcore::token_tree_children_named(tokens.root(), "footprint"))
    readers[1].push_back({std::string(kcore::footprint_field_text(fp, "Reference").value_or("")),
                          std::string(kcore::footprint_field_text(fp, "Value").value_or(""))});
  kcore::Result<kcore::SpanDoc> spans = kcore::parse_span_tree(text);
  ASSERT_TRUE(spans);
  for (const kcore::SpanNode* fp : kcore::span_children_named(spans->children(), "footprint")) {
    readers[2].push_back({kcore::footprint_reference(fp->children()), ""});
    const json fields = kcore::footprint_fields_json(fp->children())["fields"];
    readers[3].push_back({fields.value("Reference", ""), fields.value("Value", "")});
  }
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  ASSERT_TRUE(doc) << doc.error().message;
  for (const kcore::SexprNode& fp : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    auto field = [&](std::string_view name) {
      const kcore::SexprNode* holder = kcore::find_fp_field(fp, name);
      return holder ? kcore::sexpr_arg(*holder, 1).value_or("") : std::string();
    };
    readers[4].push_back({field("Reference"), field("Value")});
  }
  const char* names[] = {"parse_pcb", "footprint_field_text", "footprint_reference", "footprint_fields_json",
                         "find_fp_field"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kicad[i]["ref"], c.ref) << "KiCad 9's pcbnew";
    EXPECT_EQ(kicad[i]["value"], c.value) << "KiCad 9's pcbnew";
    for (std::size_t r = 0; r < std::size(readers); ++r) {
      ASSERT_EQ(readers[r].size(), std::size(cases)) << names[r];
      EXPECT_EQ(readers[r][i].ref, c.ref) << names[r];
      if (r != 2) {
        EXPECT_EQ(readers[r][i].value, c.value) << names[r];
      }
    }
  }
  // A footprint's block is found by the Reference KiCad reads, not by a
  // holder that a later one overrides.
  struct Find {
    const char* ref;
    const char* lib;  // empty: no block
  };
  for (const Find& f : {Find{"R2", "lib:B"}, Find{"R3", ""}, Find{"", "lib:C"}, Find{"F1", "lib:D"}, Find{"P1", ""}}) {
    const std::optional<kcore::ByteSpan> span = kcore::find_footprint_span(text, f.ref);
    EXPECT_EQ(span.has_value(), *f.lib != 0) << f.ref;
    if (span) {
      EXPECT_NE(text.substr(span->first, span->second - span->first).find(f.lib), std::string::npos) << f.ref;
    }
  }
  // The units check finds a part by the Reference KiCad reads, not by a text
  // that merely stands in the block.
  const std::string units =
      "(kicad_pcb (footprint \"a\" (property \"Reference\" \"U1\") (property \"Reference\" \"U2\") (units (unit 1))))";
  EXPECT_EQ(kcore::refs_with_units_in_board(json::parse(R"([{"ref":"U1"},{"ref":"U2"}])"), units),
            std::vector<std::string>{"U2"});
}

}  // namespace

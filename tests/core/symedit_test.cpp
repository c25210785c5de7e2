// Library symbols read from small texts of our own, and the library
// search's ranking and its cache keyed by modification time.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/part_rules/sort_orders.h"
#include "kicad-core/schematic/libsearch.h"
#include "kicad-core/schematic/symedit.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace symedit_test {

TEST(SymbolNames, UnitSubSymbolNamesAreTwoDigitRunsFromTheRight) {
  struct Case {
    const char* name;
    bool unit;
  };
  for (const Case c : {Case{"R_0_1", true}, Case{"LM_X_12_1", true}, Case{"1_1", true}, Case{"R_1", false},
                       Case{"R_a_1", false}, Case{"R__1", false}, Case{"R_1_", false}})
    EXPECT_EQ(kcore::is_unit_subsymbol_name(c.name), c.unit) << c.name;
  const std::string text =
      "(kicad_symbol_lib\n\t(symbol \"A\"\n\t\t(symbol \"A_0_1\")\n\t)\n  (symbol\t\"B\" (x))\n(symbol \"C\")\n"
      "x (symbol \"D\")\n)\n";
  EXPECT_EQ(kcore::scan_symbol_names(text), (std::vector<std::string>{"A", "B", "C"}));
}

const char* kDrawn = R"((kicad_symbol_lib (version 20241209)
	(symbol "X" (power) (in_bom no)
		(property "Value" "X") (property "Value" "Y")
		(symbol "X_0_1"
			(rectangle (start 0 0) (end 2 -1))
			(rectangle (start 1 1) (end -1 0))
			(polyline (pts (xy -3 1) (xy 4 -2)))
		)
		(symbol "X_1_1"
			(pin input line (at 1 2) (length 2.54) hide (name "A") (number "1"))
			(pin input line (at 1 2 90) (length 2.54) (hide no) (name "B") (number "2"))
			(pin input line (at 1 2 90) (length 2.54) (hide) (name "C") (number "3"))
		)
		(symbol "X_2_1" (pin output line (at 0 0 0) (length 1) (hide yes) (name "D") (number "4")))
		(symbol "X_1_2" (pin input inverted (at 0 0 0) (length 1) (name "A") (number "1")))
	)
	(symbol "E")
)
)";

TEST(SymbolReads, SummaryAndInfoReadUnitsStylesRectanglesAndPins) {
  const kcore::Result<json> summary = kcore::symbol_summary(kDrawn, "X");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ((*summary)["units"], 2);
  EXPECT_EQ((*summary)["bodyStyles"], 2);
  // Equal areas: the later rectangle, minimum before maximum.
  EXPECT_EQ((*summary)["bodyRectangle"], json({-1, 0, 1, 1}));
  EXPECT_EQ((*summary)["polylineBox"], json({-3, -2, 4, 1}));
  EXPECT_EQ((*summary)["counts"], json({{"pin", 5}, {"polyline", 1}, {"rectangle", 2}}));
  const kcore::Result<json> empty = kcore::symbol_summary(kDrawn, "E");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["units"], 1);
  EXPECT_EQ((*empty)["bodyRectangle"], nullptr);
  EXPECT_EQ((*empty)["polylineBox"], nullptr);

  const kcore::Result<json> info = kcore::symbol_info(kDrawn, "X");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["power"], true);
  EXPECT_EQ((*info)["inBom"], false);
  EXPECT_EQ((*info)["onBoard"], nullptr);
  EXPECT_EQ((*info)["fields"]["Value"], "Y");
  const json& pins = (*info)["pins"];
  ASSERT_EQ(pins.size(), 5u);
  struct Pin {
    bool hidden;
    json rotation;
    int unit, style;
  };
  const Pin want[] = {{true, nullptr, 1, 1}, {false, 90.0, 1, 1}, {true, 90.0, 1, 1}, {true, 0.0, 2, 1}, {false, 0.0, 1, 2}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pins[i]["hidden"], want[i].hidden) << pins[i];
    EXPECT_EQ(pins[i]["rotation"], want[i].rotation) << pins[i];
    EXPECT_EQ(pins[i]["unit"], want[i].unit) << pins[i];
    EXPECT_EQ(pins[i]["bodyStyle"], want[i].style) << pins[i];
  }
  EXPECT_EQ(pins[0]["at"], json({1, 2}));
  const kcore::Result<json> lower = kcore::symbol_info(kDrawn, "x");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message, "no symbol x in the library (it has: X, E)");
}

// ---- search ----

TEST(LibrarySearch, ScoresAndOrderFollowTheRankingRules) {
  const kcore::LibrarySearchItem lm317{"LM317", "Adjustable regulator", "regulator adj"};
  const kcore::LibrarySearchItem lm317x{"LM317_X", "", ""};
  auto score = [](const kcore::LibrarySearchItem& item, const std::string& query, const char* nick = "Reg") {
    return kcore::search_item_score(item, nick, kcore::search_words(query), query);
  };
  EXPECT_DOUBLE_EQ(*score(lm317, "LM317"), 15 + 100 - 0.05);
  EXPECT_DOUBLE_EQ(*score(lm317x, "LM317"), 15 + 50 - 0.07);
  EXPECT_DOUBLE_EQ(*score(lm317, " LM317"), 15 - 0.05) << "the whole query is not trimmed";
  EXPECT_DOUBLE_EQ(score(lm317, "Reg:LM317").value_or(-1), 100 - 0.05) << "a whole lib id matches its item";
  EXPECT_FALSE(score(lm317, "Other:LM317"));
  EXPECT_DOUBLE_EQ(*score(lm317, "regulator"), 10 + 4 - 0.05);
  EXPECT_DOUBLE_EQ(*score(lm317, "adj"), 10 + 4 - 0.05);
  EXPECT_DOUBLE_EQ(*score(lm317, "ulat"), 6 + 4 - 0.05);
  EXPECT_DOUBLE_EQ(*score(lm317x, "reg", "Regulators"), 3 - 0.07) << "a word only in the nickname";
  EXPECT_FALSE(score(lm317, "lm317 ldo")) << "every word must match";
  EXPECT_EQ(kcore::search_words("soic 8"), kcore::search_words("SOIC,8"));

  // Higher scores first; equal scores by libId, bytewise; the sort is stable.
  std::vector<kcore::LibrarySearchHit> hits = {{.score = 1, .libId = "b:x"},
                                               {.score = 2, .libId = "z:x"},
                                               {.score = 1, .libId = "B:x"},
                                               {.score = 1, .libId = "a:x"}};
  std::stable_sort(hits.begin(), hits.end(), kcore::search_hit_order);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.libId);
  EXPECT_EQ(order, (std::vector<std::string>{"z:x", "B:x", "a:x", "b:x"}));

  const std::string head = "(footprint \"F\" (descr \"a resistor\") (tags \"r res\")";
  EXPECT_EQ(kcore::header_field_value(head, "descr"), "a resistor");
  EXPECT_EQ(kcore::header_field_value(head, "tags"), "r res");
  EXPECT_EQ(kcore::symbol_property_value(R"((property "Description" "say \"hi\"" (at 0 0)))", "Description"),
            "say \"hi\"");
}

// A library is read again only when its modification time changed.
TEST(LibrarySearch, TheCacheRereadsOnlyTheLibraryWhoseTimeChanged) {
  trelvo_test::TempDir t("libsearch-cache-");
  const char* body = "(kicad_symbol_lib (version 20241209)\n\t(symbol \"NAME\" (property \"Description\" \"part\"))\n)\n";
  std::vector<kcore::ResolvedLibrary> rows;
  for (const char* nick : {"One", "Two"}) {
    const fs::path file = t.path / (std::string(nick) + ".kicad_sym");
    std::string text = body;
    text.replace(text.find("NAME"), 4, std::string(nick) + "_part");
    trelvo_test::write_file(file, text);
    rows.push_back({nick, file.string(), "symbol", "global"});
  }
  rows.push_back({"Missing", (t.path / "missing.kicad_sym").string(), "symbol", "global"});
  const std::uint64_t start = kcore::library_search_reads();
  const kcore::LibrarySearchResult first = kcore::search_libraries(rows, "part", 25);
  EXPECT_EQ(first.librariesSearched, 2u);
  EXPECT_EQ(first.itemsSearched, 2u);
  EXPECT_EQ(first.hits.size(), 2u);
  EXPECT_EQ(kcore::library_search_reads() - start, 2u);
  (void)kcore::search_libraries(rows, "part", 25);
  EXPECT_EQ(kcore::library_search_reads() - start, 2u) << "an unchanged library comes from the cache";
  const fs::path two = rows[1].path;
  fs::last_write_time(two, fs::last_write_time(two) + std::chrono::seconds(5));
  const kcore::LibrarySearchResult third = kcore::search_libraries(rows, "part", 1);
  EXPECT_EQ(kcore::library_search_reads() - start, 3u) << "only the touched library is read again";
  EXPECT_EQ(third.hits.size(), 1u);
}

}  // namespace symedit_test

namespace symedit_test {

// The three orders as one table of inputs and the order they come out in;
// ties keep their input order.
TEST(SortOrders, EachOrderSortsStablyWithTiesInInputOrder) {
  struct Case {
    const char* order;
    std::vector<std::size_t> want;  // input positions, in output order
  };
  std::vector<std::pair<std::string, json>> times = {
      {"a", {{"p90", 3}}}, {"b", {{"p90", 2.5}}}, {"c", json::object()}, {"d", {{"p90", "2.5"}}},
      {"e", {{"p90", nullptr}}}, {"f", {{"p90", -1}}}, {"g", json(7)}};
  std::vector<std::pair<std::string, std::uint64_t>> texts = {{"R2", 0}, {"R10", 0}, {"r1", 0}, {"R1", 0},
                                                               {"C1", 0}, {"", 9}, {"U1", 3}, {"U1", 2}, {"U1", 2}};
  using Rect = double[4];
  const Rect rects[] = {{0, 0, 10, 1}, {0, 0, 5, 2}, {0, 0, 3, 4}, {0, 0, 0, 9}, {-5, -5, 5, 5},
                        {0, 0, 1e308 * 10, 0}};
  const std::vector<Case> cases = {{"verb_time", {0, 1, 2, 3, 4, 6, 5}},
                                   {"text_number", {5, 4, 3, 1, 0, 7, 8, 6, 2}},
                                   {"body_area", {4, 2, 0, 1, 3, 5}}};
  for (const Case& c : cases) {
    std::vector<std::size_t> idx;
    const std::size_t n = c.want.size();
    for (std::size_t i = 0; i < n; ++i) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      if (std::string(c.order) == "verb_time") return kcore::verb_time_order(times[a], times[b]);
      if (std::string(c.order) == "text_number") return kcore::text_number_order(texts[a], texts[b]);
      return kcore::body_area_order(rects[a], rects[b]);
    });
    EXPECT_EQ(idx, c.want) << c.order;
  }
}

}  // namespace symedit_test

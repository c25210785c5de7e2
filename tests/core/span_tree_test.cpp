#include "kicad-core/sexpr/span_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kicad-core/base/kicad_limits.h"

using kcore::SpanNode;
using kcore::TextEdit;

namespace {
std::string nested(std::size_t lists, std::string_view inner) {
  std::string s(lists, '(');
  s.append(inner);
  s.append(lists, ')');
  return s;
}

// The doc reads the text in place: callers keep the text alive.
kcore::SpanDoc span(std::string_view text) {
  auto r = kcore::parse_span_tree(text);
  EXPECT_TRUE(r) << text.substr(0, 400) << ": " << (r ? "" : r.error().message);
  return r ? *r : kcore::SpanDoc();
}
}  // namespace

TEST(SpanTree, ParseFailuresNameTheFault) {
  struct Case { std::string text; const char* error; };
  const Case kCases[] = {
      {"", "empty input"},
      {" \r\n\t\f", "empty input"},
      {"(a (b)", "unclosed list starting at byte 0"},
      {")", "unexpected ) at byte 0"},
      {"(a \"x", "unterminated string at byte 3"},
      {"(a \"x\\", "unterminated string at byte 3"},
      {nested(401, "x"), "nesting too deep"},
      {nested(402, ""), "nesting too deep"},
      {std::string(300000, '('), "nesting too deep"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    auto r = kcore::parse_span_tree(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    const kcore::Status judged = kcore::check_span_text(c.text);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message, c.error);
  }
  EXPECT_TRUE(kcore::check_span_text("(a (b \"c\\\"\") d) trailing )))"));
  const std::string deepest = nested(401, "");
  EXPECT_TRUE(kcore::parse_span_tree(deepest)) << "depth 400 is accepted";
  EXPECT_TRUE(kcore::parse_span_tree("(a) trailing )))")) << "text after the root is ignored";
}

TEST(SpanTree, AtomsDecodeAndKeepTheirRanges) {
  const std::string text = "(k \"a\\nb\" \"a\\tb\" \"q\\\"\\\\\" x\"y ())";
  const kcore::SpanDoc root = span(text);
  ASSERT_EQ(root.children().size(), 6u);
  EXPECT_EQ(root.start, 0u);
  EXPECT_EQ(root.end, text.size());
  const SpanNode& nl = root.children()[1];
  EXPECT_EQ(*nl.text(), "a\nb");
  EXPECT_TRUE(nl.quoted());
  EXPECT_EQ(text.substr(nl.start, nl.end - nl.start), "\"a\\nb\"");
  EXPECT_EQ(*root.children()[2].text(), "a\tb") << "backslash t is a tab, as KiCad reads it";
  EXPECT_EQ(*root.children()[3].text(), "q\"\\");
  EXPECT_EQ(*root.children()[4].text(), "x\"y") << "a quote inside a bare word";
  EXPECT_FALSE(root.children()[4].quoted());
  EXPECT_TRUE(root.children()[5].is_list());
  EXPECT_EQ(text.substr(root.children()[5].start, 2), "()");

  int lists = 0;
  kcore::span_walk_lists(span("(a (b (c)) d (e))"), [&](const SpanNode&) { ++lists; });
  EXPECT_EQ(lists, 4);
}

TEST(SpanTree, Readers) {
  const kcore::SpanDoc fp = span(
      "(footprint \"R\" (layer \"F.Cu\") (at 1 2) (tstamp t-1) (property \"Value\" \"1k\")"
      " (property \"Reference\" \"R7\") (pad 1) (pad 2))");
  const auto& c = fp.children();
  EXPECT_EQ(*kcore::span_head(c), "footprint");
  EXPECT_TRUE(kcore::span_head_is("footprint", c));
  EXPECT_FALSE(kcore::span_head(span("(\"quoted\" x)").children()));
  EXPECT_FALSE(kcore::span_head(span("((a) x)").children()));
  EXPECT_EQ(*kcore::span_text_at(c, 1), "R");
  EXPECT_FALSE(kcore::span_text_at(c, 2));
  EXPECT_EQ(*kcore::span_child_value(c, "layer"), "F.Cu");
  EXPECT_EQ(*kcore::span_uuid_child(c), "t-1") << "tstamp of older files";
  EXPECT_EQ(*kcore::span_uuid_child(span("(s (tstamp a) (uuid b))").children()), "b");
  EXPECT_EQ(kcore::span_at(c), std::make_tuple(1.0, 2.0, 0.0));
  EXPECT_EQ(kcore::span_at(span("(s)").children()), std::make_tuple(0.0, 0.0, 0.0));
  EXPECT_EQ(*kcore::span_reference(c), "R7");
  EXPECT_EQ(kcore::span_children_named(c, "pad").size(), 2u);
  EXPECT_FALSE(kcore::span_f64_at(c, 1));
}

TEST(SpanTree, EditsSpliceAndKeepOutsideBytes) {
  const std::string src = "0123456789";
  struct Case { std::vector<TextEdit> edits; const char* out; const char* error; };
  const Case kCases[] = {
      {{}, "0123456789", nullptr},
      {{{2, 4, "ab"}}, "01ab456789", nullptr},
      {{{8, 10, ""}, {0, 1, "X"}}, "X1234567", nullptr},
      {{{3, 3, "I"}, {3, 5, "R"}}, "012IR56789", nullptr},
      {{{3, 5, "R"}, {3, 3, "I"}}, "012IR56789", nullptr},
      {{{3, 3, "a"}, {3, 3, "b"}}, "012ab3456789", nullptr},
      {{{2, 4, "x"}, {4, 6, "y"}}, "01xy6789", nullptr},
      {{{2, 5, "x"}, {4, 6, "y"}}, nullptr, "overlapping edits at byte 4"},
      {{{0, 11, "x"}}, nullptr, "edit outside the text at byte 0"},
      {{{5, 4, "x"}}, nullptr, "edit outside the text at byte 5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out ? c.out : c.error);
    auto r = kcore::apply_text_edits(src, c.edits);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Kept as splices, the edits read as the text they make: any slice of it,
// and the bytes it shares with the source at either end, also where a
// replacement repeats the bytes around it.
TEST(SpanTree, SplicesReadAsTheTextTheyMake) {
  const std::string src = "abcabcXabc";
  const std::vector<std::vector<TextEdit>> cases = {
      {},
      {{3, 6, "abc"}},                      // changes nothing
      {{3, 3, "abc"}},                      // inserts a copy of what follows
      {{6, 7, ""}},                         // the two sides then meet inside the repeats
      {{0, 0, "abc"}, {10, 10, "abc"}},
      {{1, 2, "B"}, {8, 9, "B"}},
      {{0, 10, ""}},
      {{0, 10, "abcabcXabc"}},
      {{9, 10, "cc"}, {2, 2, ""}, {4, 5, "Q"}},
      {{5, 5, "cXab"}},
  };
  for (const auto& edits : cases) {
    const kcore::Result<kcore::SplicedText> spliced = kcore::SplicedText::of(src, edits);
    ASSERT_TRUE(spliced);
    const std::string whole = *kcore::apply_text_edits(src, edits);
    SCOPED_TRACE(whole);
    EXPECT_EQ(spliced->str(), whole);
    EXPECT_EQ(spliced->size(), whole.size());
    const kcore::PiecedText pieces = spliced->pieces();
    EXPECT_EQ(pieces.str(), whole);
    EXPECT_EQ(pieces.size(), whole.size());
    std::string scratch;
    for (std::size_t lo = 0; lo <= whole.size(); ++lo)
      for (std::size_t hi = lo; hi <= whole.size() + 1; ++hi) {
        ASSERT_EQ(spliced->slice(lo, hi), whole.substr(lo, hi - lo));
        ASSERT_EQ(pieces.view(lo, hi, scratch), whole.substr(lo, hi - lo)) << lo << ".." << hi;
      }
    const std::size_t front = kcore::common_prefix(src, whole);
    EXPECT_EQ(spliced->shared_front(), front);
    for (std::size_t keep : {std::size_t{0}, front, std::size_t{3}})
      EXPECT_EQ(spliced->shared_back(keep), kcore::common_suffix(src, whole, keep)) << keep;
  }
  const kcore::Result<kcore::SplicedText> overlapping = kcore::SplicedText::of(src, {{2, 5, "x"}, {4, 6, "y"}});
  ASSERT_FALSE(overlapping);
  EXPECT_EQ(overlapping.error().message, "overlapping edits at byte 4");
}

TEST(SpanTree, TopLevelScans) {
  const std::string board =
      "(kicad_pcb (version 1)\n"
      "\t(gr_text \"a ) \\\" ( b\" (at 0 0))\n"
      "\t(footprint \"R\" (property \"Reference\" \"R10\"))\n"
      "\t(footprint \"R\" (property \"Reference\" \"R1\"))\n"
      "\t(footprint \"C\" (fp_text reference \"C1\" (at 0 0)))\n"
      "\t(unclosed\n";
  const auto spans = kcore::top_level_spans(board);
  ASSERT_EQ(spans.size(), 5u) << "quoted parens and an escaped quote do not count";
  EXPECT_EQ(board.substr(spans[1].first, 8), "(gr_text");
  EXPECT_EQ(board[spans[1].second - 1], ')');
  EXPECT_EQ(kcore::footprint_spans(board).size(), 3u);
  const auto r1 = kcore::find_footprint_span(board, "R1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, spans[3]) << "R1 does not match R10";
  EXPECT_EQ(*kcore::find_footprint_span(board, "C1"), spans[4]) << "older fp_text form";
  EXPECT_FALSE(kcore::find_footprint_span(board, "R2"));

  // Read as pieces cut anywhere (inside a string, between a backslash and
  // the quote it escapes, inside "(footprint"), the scans find the same.
  const std::vector<kcore::ByteSpan> footprints = kcore::footprint_spans(board);
  for (std::size_t a = 0; a <= board.size(); ++a)
    for (std::size_t b = a; b <= board.size(); ++b) {
      const std::string_view v(board);
      const kcore::PiecedText cut({v.substr(0, a), v.substr(a, b - a), v.substr(b)});
      ASSERT_EQ(kcore::top_level_spans(cut), spans) << a << "," << b;
      ASSERT_EQ(kcore::footprint_spans(cut), footprints) << a << "," << b;
      for (std::size_t max_line : {1, 10, 40, 50, 1000}) {
        const auto whole = kcore::first_long_line(board, 0, board.size(), max_line);
        const auto pieced = kcore::first_long_line(cut.pieces(), max_line);
        ASSERT_EQ(whole.has_value(), pieced.has_value()) << a << "," << b << " max " << max_line;
        if (whole) {
          ASSERT_EQ(whole->number, pieced->number);
          ASSERT_EQ(whole->bytes, pieced->bytes);
        }
      }
    }
}

// The scan skips ahead many bytes at a time: it must find exactly what a
// walk byte by byte finds, with the bytes that matter at every place in a
// block, strings with escapes, unbalanced text and a backslash at the end.
TEST(SpanTree, TopLevelScanAgreesWithAByteWalk) {
  auto walk = [](std::string_view text) {
    std::vector<kcore::ByteSpan> spans;
    std::size_t depth = 0, start = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '(') {
        if (depth++ == 1) start = i;
      } else if (c == ')' && depth > 0) {
        if (--depth == 1) spans.emplace_back(start, i + 1);
      }
    }
    return spans;
  };
  const std::string_view alphabet = "()\"\\ab\n";
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t size = round % 97;
    for (std::size_t i = 0; i < size; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // Mostly plain bytes, so the special ones fall anywhere in a block.
      text.push_back((seed >> 24) % 3 == 0 ? alphabet[(seed >> 8) % alphabet.size()] : 'x');
    }
    if (round % 5 == 0) text = "(kicad_pcb " + text;
    ASSERT_EQ(kcore::top_level_spans(text), walk(text)) << text;
  }
}

// A node keeps a small child count and an undecoded text's length in its
// own word; a long list and a decoded text keep theirs beside them.
TEST(SpanTree, LongListsAndDecodedTextsKeepTheirSizes) {
  for (const std::size_t count : {std::size_t{8191}, std::size_t{8192}, std::size_t{70000}}) {
    std::string text = "(root";
    for (std::size_t i = 0; i < count; ++i) text += i % 3 == 0 ? " (x \"a\\\"b\")" : i % 3 == 1 ? " \"q\"" : " w";
    text += ")";
    const kcore::SpanDoc doc = span(text);
    const auto items = doc.children();
    ASSERT_EQ(items.size(), count + 1) << count;
    EXPECT_EQ(*items[0].text(), "root");
    EXPECT_EQ(*items[1].children()[1].text(), "a\"b");
    EXPECT_TRUE(items[1].children()[1].quoted());
    EXPECT_EQ(*items[2].text(), "q");
    EXPECT_EQ(*items[3].text(), "w");
    EXPECT_FALSE(items[3].quoted());
    EXPECT_EQ(items[count].end + 1, text.size());
  }
}

TEST(SpanTree, TrackRemovalTakesItsLine) {
  struct Case { std::string board; const char* uuid; std::optional<std::string> out; };
  const Case kCases[] = {
      {"(kicad_pcb\n\t(segment (start 0 0) (uuid \"s1\"))\n\t(arc (uuid \"a1\"))\n)\n", "s1",
       "(kicad_pcb\n\t(arc (uuid \"a1\"))\n)\n"},
      {"(kicad_pcb\r\n  (segment (uuid \"s1\"))\r\n  (arc (tstamp a1))\r\n)\r\n", "a1",
       "(kicad_pcb\r\n  (segment (uuid \"s1\"))\r\r\n)\r\n"},  // the line's CR stays
      {"(kicad_pcb (via (uuid \"v\")))", "v", std::nullopt},
      {"(kicad_pcb (footprint (segment (uuid \"deep\"))))", "deep", std::nullopt},
      {"(kicad_pcb (segment (uuid \"s1\"))", "s1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.board);
    EXPECT_EQ(kcore::find_track_span(c.board, c.uuid), c.out);
  }
}

TEST(SpanTree, AppendGoesBeforeTheRootClose) {
  EXPECT_EQ(kcore::append_board_items("(kicad_pcb\n\t(a)\n)\n", {"\t(b)", "\t(c)"}),
            "(kicad_pcb\n\t(a)\n\t(b)\n\t(c)\n)\n");
  EXPECT_EQ(kcore::append_board_items("(kicad_pcb (a))  \n\n", {"\t(b)"}),
            "(kicad_pcb (a)\n\t(b)\n)\n");
}

namespace {
// Every node below `node`, parents first, as text: its range, kind and text.
void describe(const SpanNode& node, std::string& out) {
  out += std::to_string(node.start) + "-" + std::to_string(node.end);
  if (!node.is_list()) {
    out += (node.quoted() ? " q:" : " w:") + std::string(*node.text()) + "\n";
    return;
  }
  out += " list of " + std::to_string(node.children().size()) + (node.quoted() ? " quoted?" : "") + "\n";
  for (const SpanNode& c : node.children()) describe(c, out);
}

// The same text with the fills' head renamed, byte for byte as long: a tree
// that builds every list at once, to hold the deferred one against.
std::string undeferred(std::string text) {
  for (std::size_t at = 0; (at = text.find("filled_polygon", at)) != std::string::npos; ++at) text[at + 13] = 'N';
  return text;
}

std::string board_with_fills(std::size_t points) {
  std::string fill = "(pts";
  for (std::size_t i = 0; i < points; ++i) fill += " (xy " + std::to_string(i) + " " + std::to_string(i % 7) + ")";
  return "(kicad_pcb (version 20241229)\n"
         "  (zone (net 1) (polygon (pts (xy 0 0) (xy 1 1)))\n"
         "    (filled_polygon (layer \"F.Cu\") (pts (xy 1 2) (xy \"a\\\"b\" 4) (arc (start 1 2) (mid 3 4) (end 5 6))))\n"
         "    (filled_polygon (layer \"B.Cu\") (island) " + fill + ")))\n"
         "  (filled_polygon (pts (xy 7 7)))\n"
         "  (footprint \"x\" (fp_poly (pts (xy 9 9))) (filled_polygon (pts)))\n"
         ")\n";
}
}  // namespace

// A zone's fill outlines get their nodes only when first read: the tree
// reads exactly as one built whole, from any number of threads at once, and
// the first pass judges their text with the same verdicts.
TEST(SpanTree, FillOutlinesReadLaterAsTheyWouldAtOnce) {
  for (const std::size_t points : {std::size_t{0}, std::size_t{3}, std::size_t{9000}}) {
    SCOPED_TRACE(points);
    const std::string text = board_with_fills(points), whole = undeferred(text);
    const kcore::SpanDoc whole_doc = span(whole);
    std::string want;
    describe(whole_doc, want);
    want = undeferred(want);  // the head atoms' own text
    const kcore::SpanDoc deferred = span(text);
    EXPECT_LT(deferred.memory_bytes(), whole_doc.memory_bytes()) << "no list waited";
    std::vector<std::string> seen(4);
    std::vector<std::thread> readers;
    for (std::string& out : seen) readers.emplace_back([&deferred, &out] { describe(deferred, out); });
    for (std::thread& t : readers) t.join();
    for (std::string& got : seen) EXPECT_EQ(undeferred(got), want);
    std::string again;
    describe(kcore::SpanDoc(deferred), again);  // a copy shares the lists built
    EXPECT_EQ(undeferred(again), want);
  }

  struct Case { const char* fault; const char* error; };
  const Case kCases[] = {
      {"(xy \"open", "unterminated string"},
      {"(xy 1 2", "unclosed list"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fault);
    const std::string text = std::string("(kicad_pcb (zone (filled_polygon (pts (xy 1 2) ") + c.fault;
    const std::string whole = undeferred(text);
    auto got = kcore::parse_span_tree(text), want = kcore::parse_span_tree(whole);
    ASSERT_FALSE(got);
    ASSERT_FALSE(want);
    EXPECT_EQ(got.error().message, want.error().message);
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
  const std::string deep = "(kicad_pcb (zone (filled_polygon (pts " + nested(400, "x") + "))))";
  auto too_deep = kcore::parse_span_tree(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "nesting too deep");
  // A vertical tab in a bare word inside a fill: the lenient reader splits it.
  const std::string lenient = "(kicad_pcb (zone (filled_polygon (pts (xy 1\v2 3)))))";
  EXPECT_FALSE(span(lenient).lenient_reading_agrees());
  EXPECT_FALSE(span(undeferred(lenient)).lenient_reading_agrees());
}

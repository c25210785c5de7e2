// The one-pass XML reader: what each piece of markup hands the caller, the
// escapes it resolves, and where it stops on broken markup.
#include "kicad-core/base/xml_stream.h"

#include <gtest/gtest.h>

namespace xml_stream_test {

// The events of a read written out: "<a>" a start, "</a>" an end, "[t]" text
// (escapes resolved), "{t}" CDATA; a start lists the attributes asked for.
class Recorder final : public kcore::XmlHandler {
 public:
  explicit Recorder(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  void start(const kcore::XmlStartTag& tag) override {
    out += "<" + std::string(tag.name());
    for (const std::string& k : keys_) out += " " + k + "=" + tag.attribute(k);
    out += ">";
  }
  void end(std::string_view name) override { out += "</" + std::string(name) + ">"; }
  void text(std::string_view raw, bool cdata) override {
    std::string t;
    if (cdata) t = raw;
    else kcore::append_xml_text(t, raw);
    out += cdata ? "{" + t + "}" : "[" + t + "]";
  }
  std::string out;

 private:
  std::vector<std::string> keys_;
};

TEST(XmlStream, EveryPieceOfMarkupInOrder) {
  struct Case {
    const char* xml;
    std::vector<std::string> keys;
    const char* events;
  };
  const Case cases[] = {
      {"<a>t</a>", {}, "<a>[t]</a>"},
      {"<?xml version=\"1.0\"?>\n<a/>", {}, "[\n]<a></a>"},
      {"<a x=\"1\" y='2'/>", {"x", "y", "z"}, "<a x=1 y=2 z=></a>"},
      {"<a x = \"1\"  />", {"x"}, "<a x=1></a>"},
      // The first of two attributes of one name; one without a value reads empty.
      {"<a x=\"1\" x=\"2\" y>", {"x", "y"}, "<a x=1 y=>"},
      {"<a x=\"a &gt; b\" y=\"&#65;&#x42;\">", {"x", "y"}, "<a x=a > b y=AB>"},
      {"<a x=\"R&amp;D &lt;\">", {"x"}, "<a x=R&D <>"},
      // An escape that cannot be resolved leaves the whole value as written.
      {"<a x=\"&foo; &amp;\" y=\"a & b\" z=\"&#0;\">", {"x", "y", "z"}, "<a x=&foo; &amp; y=a & b z=&#0;>"},
      {"<a>1 &amp; 2<![CDATA[ <x> &amp; ]]>3</a>", {}, "<a>[1 & 2]{ <x> &amp; }[3]</a>"},
      {"<a><!-- <b> --><?pi x?><b>t</b></a>", {}, "<a><b>[t]</b></a>"},
      {"<!DOCTYPE a [<!ENTITY e \"x>\">]><a/>", {}, "<a></a>"},
      {"<a x=\"q>r\">", {"x"}, "<a x=q>r>"},
      // The text may end with elements open.
      {"<a><b>t", {}, "<a><b>[t]"},
      {"\xEF\xBB\xBF<a/>\n", {}, "<a></a>[\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Recorder r(c.keys);
    EXPECT_EQ(kcore::read_xml_stream(c.xml, r), std::nullopt);
    EXPECT_EQ(r.out, c.events);
  }
}

TEST(XmlStream, BrokenMarkupStopsWhereItStands) {
  struct Case {
    const char* xml;
    const char* error;
    const char* events_before;
  };
  const Case cases[] = {
      {"<a><b></a>", "end tag </a> does not close <b> at byte 6", "<a><b>"},
      {"</a>", "end tag </a> closes no element at byte 0", ""},
      {"<a><!-- x", "a comment never closes at byte 3", "<a>"},
      {"<a><![CDATA[x", "a CDATA section never closes at byte 3", "<a>"},
      {"<?xml", "a processing instruction never closes at byte 0", ""},
      {"<a x=\"1>", "tag <a> never closes at byte 0", ""},
      {"<a></a", "an end tag never closes at byte 3", "<a>"},
      {"<a>< b>", "a tag has no name at byte 3", "<a>"},
      {"<!DOCTYPE a [", "a declaration never closes at byte 0", ""},
      // Text that is no XML: a netlist in another format.
      {"(export (version \"E\"))", "text outside the root element at byte 0", ""},
      {" \n", "no root element", "[ \n]"},
      {"<a/>x", "text outside the root element at byte 4", "<a></a>"},
      {"<a/><![CDATA[x]]>", "text outside the root element at byte 4", "<a></a>"},
      {"<a/><b/>", "a second root element <b> at byte 4", "<a></a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Recorder r({});
    EXPECT_EQ(kcore::read_xml_stream(c.xml, r), std::optional<std::string>(c.error));
    EXPECT_EQ(r.out, c.events_before);
  }
}

}  // namespace xml_stream_test

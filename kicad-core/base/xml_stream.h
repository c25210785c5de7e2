#pragma once
// An XML text read in one pass: each start tag, end tag and run of text is
// handed to the caller as the reader meets it, and no document is built.

#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// One start tag as written: its name and the text of its attributes, both
// views into the text being read.
class XmlStartTag {
 public:
  XmlStartTag(std::string_view name, std::string_view attributes) : name_(name), attributes_(attributes) {}
  std::string_view name() const { return name_; }
  // The value of the first attribute of that name, its escapes resolved (its
  // raw text decoded as UTF-8 with replacement when one cannot be); empty
  // when the tag has no such attribute or writes it without a value.
  std::string attribute(std::string_view key) const;

 private:
  std::string_view name_, attributes_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // An element without content (<a/>) is its start followed by its end.
  virtual void start(const XmlStartTag& tag) = 0;
  virtual void end(std::string_view name) = 0;
  // A run of character data as written (escapes unresolved: append_xml_text
  // resolves them), or a CDATA section's content (`cdata`), which stands as it is.
  virtual void text(std::string_view raw, bool cdata) = 0;
};

// Reads `xml` to its end. Comments, processing instructions and the
// document type are stepped over. The error when the markup breaks off, an
// end tag closes another element than the open one, or the text is no XML
// (no root element, a second one, text beside it), naming the byte where
// it stands; elements still open when the text ends are no error.
std::optional<std::string> read_xml_stream(std::string_view xml, XmlHandler& handler);

// Appends `raw` with its escapes resolved; when one cannot be (an unknown
// name, no ";", a character XML cannot hold), all of `raw` as it stands,
// decoded as UTF-8 with replacement.
void append_xml_text(std::string& out, std::string_view raw);

}  // namespace kcore

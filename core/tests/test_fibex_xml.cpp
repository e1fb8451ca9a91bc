/*
 * Checks the XML layer under FIBEX loading. Document::parse and Document::load build a document,
 * refuse DTDs, wrong or repeated roots, malformed markup and bad character data, and index
 * elements by ID attribute. The xml helpers look up elements and attributes by local name,
 * ignoring any prefix but not case, read an element's trimmed leading text, and walk children and
 * descendants in document order even through very deep nesting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fibex/document.hpp"
#include "tmp_files.hpp"

using namespace morvek_core;
using namespace morvek_core::fibex;

namespace {

// Collects the n attribute of each element in a range, so walks can be compared by their order.
std::vector<std::string> names(auto range) {
  std::vector<std::string> out;
  for (xml::Element e : range) out.emplace_back(e.attribute("n").value());
  return out;
}

}  // namespace

TEST(FibexXml, LocalNamesAttributesAndText) {
  auto doc = Document::parse(
      "<fx:FIBEX xmlns:fx='a' xmlns:ho='b'>"
      "<ho:SHORT-NAME>  km/h\u00a0</ho:SHORT-NAME>"
      "<X ho:ID=' a ' ID='second'/>"
      "<Y>first<!--c-->second</Y>"
      "<Z>\n  <!--c-->5</Z>"
      "<W>&lt;&#x41;&amp;</W>"
      "<short-name>lower case is another name</short-name>"
      "</fx:FIBEX>");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  const xml::Element root = doc->root();
  EXPECT_EQ(xml::local_name(root), "FIBEX");
  EXPECT_EQ(xml::text(xml::child(root, "SHORT-NAME")), "km/h");  // Unicode white space trimmed
  EXPECT_EQ(xml::attribute(xml::child(root, "X"), "ID"), " a ");   // first of the name, untrimmed
  EXPECT_EQ(xml::attribute(xml::child(root, "X"), "IDX"), std::nullopt);
  // Text stops at the first non-text child, so the comment hides second.
  EXPECT_EQ(xml::text(xml::child(root, "Y")), "first");
  // The first child is white space, trimmed to empty; the 5 after the comment is not read.
  EXPECT_EQ(xml::text(xml::child(root, "Z")), "");
  // Entity and character references are decoded in the text.
  EXPECT_EQ(xml::text(xml::child(root, "W")), "<A&");
  EXPECT_EQ(xml::text(xml::child(root, "short-name")), "lower case is another name");
  EXPECT_FALSE(xml::child(root, "MISSING"));
  EXPECT_EQ(xml::text(xml::child(root, "MISSING")), "");
}

TEST(FibexXml, ChildrenAndDescendantsInDocumentOrder) {
  auto doc = Document::parse(
      "<FIBEX><A n='1'><B n='2'><A n='3'/></B><!--x--><A n='4'>t</A></A><p:A n='5'/>text<C n='6'/></FIBEX>");
  ASSERT_TRUE(doc.ok());
  // children matches direct children only, by local name, so p:A counts and the nested A 3 does
  // not; descendants go depth-first in document order and leave out the element itself.
  EXPECT_EQ(names(xml::children(doc->root(), "A")), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(names(xml::descendants(doc->root())), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(names(xml::descendants(xml::child(doc->root(), "A"))), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(xml::find_descendant(doc->root(), "C").attribute("n").value(), std::string("6"));
  // find_descendant gives an empty element when nothing matches.
  EXPECT_FALSE(xml::find_descendant(xml::child(doc->root(), "C"), "A"));
}

TEST(FibexXml, DeepNestingIsWalkedWithoutRecursion) {
  const int depth = 200000;
  std::string text = "<FIBEX>";
  // Deep enough that neither parse nor the walk can afford a call level per element; every element
  // shares one ID.
  for (int i = 0; i < depth; ++i) text += "<A ID='x'>";
  for (int i = 0; i < depth; ++i) text += "</A>";
  text += "</FIBEX>";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  std::size_t n = 0;
  // Counts the non-empty elements, which are the nested A elements.
  for (xml::Element e : xml::descendants(doc->root())) n += !e.empty();
  EXPECT_EQ(n, static_cast<std::size_t>(depth));
  // find("x") returns the deepest A, the last element with that ID, and parent() climbs from it;
  // the check is that these calls complete and compare equal.
  EXPECT_EQ(doc->find("x").parent().parent().parent(), doc->find("x").parent().parent().parent());
}

TEST(FibexDocument, IdsLastInDocumentOrderWins) {
  auto doc = Document::parse("<x:FIBEX xmlns:x='u' ID='root'><A ID='1' n='a'/><B><C ID='1' n='c'/></B><D xx:ID='2' n='d'/></x:FIBEX>");
  ASSERT_TRUE(doc.ok());
  // The later C replaces A for ID 1, an ID under an undeclared prefix such as xx: still counts,
  // and the root's own ID is indexed.
  EXPECT_EQ(std::string(doc->find("1").attribute("n").value()), "c");
  EXPECT_EQ(std::string(doc->find("2").attribute("n").value()), "d");
  EXPECT_EQ(xml::local_name(doc->find("root")), "FIBEX");
  EXPECT_FALSE(doc->find("3"));
}

TEST(FibexDocument, RefusedDocuments) {
  // DTDs are refused, even one cut off mid-declaration; parser errors give line and column;
  // surrogate and out-of-range character references and text that is not UTF-8 are refused.
  const struct { std::string text; const char* want; } cases[] = {
      {"<!DOCTYPE FIBEX><FIBEX/>", "FIBEX error: XML with DTD detected"},
      {"<?xml version='1.0'?>\n<!DOCTYPE FIBEX [<!ENTITY a 'aaaa'>]><FIBEX>&a;</FIBEX>", "FIBEX error: XML with DTD detected"},
      {"<!DOCTYPE FIBEX [<!ENTITY a", "FIBEX error: XML with DTD detected"},
      {"<NETWORK/>", "FIBEX error: the root element is NETWORK, not FIBEX"},
      {"<a:NETWORK xmlns:a='u'/>", "FIBEX error: the root element is NETWORK, not FIBEX"},
      {"<FIBEX>\n  <A></B>\n</FIBEX>", "FIBEX error: Start-end tags mismatch at line 2, column 8"},
      {"", "FIBEX error: No document element found at line 1, column 1"},
      {"<FIBEX/><FIBEX/>", "FIBEX error: the document has 2 root elements, not one"},
      {"<FIBEX>&#xD800;</FIBEX>", "FIBEX error: a character reference names no Unicode character"},
      {"<FIBEX a='&#x110000;'/>", "FIBEX error: a character reference names no Unicode character"},
      {"<FIBEX>\xff</FIBEX>", "FIBEX error: the text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().to_string(), c.want);
  }
}

TEST(FibexDocument, LoadAddsThePath) {
  morvek_test::TmpDir dir;
  const std::string missing = dir.file("missing.xml");
  // An I/O error message is the path followed by the system's text, without the FIBEX error
  // prefix.
  auto r = Document::load(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().io_kind(), error::IoKind::NotFound);
  EXPECT_EQ(r.error().to_string(), missing + ": No such file or directory (os error 2)");

  const std::string latin1 = dir.file("latin1.xml");
  morvek_test::write_file(latin1, std::string("<FIBEX>\xe9</FIBEX>"));
  r = Document::load(latin1);
  ASSERT_FALSE(r.ok());
  // Invalid UTF-8 from a file is an InvalidData I/O error naming the file, not a FIBEX error.
  EXPECT_EQ(r.error().io_kind(), error::IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), latin1 + ": the file is not valid UTF-8");

  const std::string dtd = dir.file("dtd.xml");
  morvek_test::write_file(dtd, std::string("<!DOCTYPE x><FIBEX/>"));
  r = Document::load(dtd);
  ASSERT_FALSE(r.ok());
  // Parse errors from load put the path right after the FIBEX error prefix.
  EXPECT_EQ(r.error().to_string(), "FIBEX error: " + dtd + ": XML with DTD detected");

  const std::string good = dir.file("good.xml");
  morvek_test::write_file(good, std::string("\xef\xbb\xbf<fx:FIBEX xmlns:fx='u'><A ID='a'/></fx:FIBEX>"));
  r = Document::load(good);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->find("a"));
}

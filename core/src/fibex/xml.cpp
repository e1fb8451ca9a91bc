/*
 * Implements the lookups by local name, the iterative tree walks and the checked parse over
 * pugixml nodes. The Children and Descendants iterators hold a current node and, after each move,
 * settle on the next node that qualifies. Descendants walks depth first through child, sibling and
 * parent links and is bounded by top. Tree::parse refuses, in this order: a document type
 * declaration, any other parse error with its line and column, a count of root elements other than
 * one, and text that is not UTF-8.
 */
#include "xml.hpp"

#include <cstring>

#include "../text.hpp"

namespace morvek_core::fibex::xml {

std::string_view local_name(const char* qualified) noexcept {
  std::string_view name(qualified);
  // Only the part after the last colon counts: "a:b:c" gives "c".
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Element child(Element e, std::string_view name) noexcept {
  for (Element c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

std::optional<std::string_view> attribute(Element e, std::string_view name) noexcept {
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == name) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::string_view text(Element e) noexcept {
  const Element first = e.first_child();
  // Only the first child counts. In <A><!--x-->1</A> the comment comes first, so the text is
  // empty.
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return {};
  return text::trim_white_space(first.value());
}

void Children::iterator::settle() noexcept {
  while (at_ && !(at_.type() == pugi::node_element && local_name(at_) == name_)) at_ = at_.next_sibling();
}

// Goes to the first child unless skip_ is set. Otherwise it goes to the next sibling of the
// current node or of its nearest ancestor below top. At the end at_ becomes null, which compares
// equal to end().
void Descendants::iterator::step() noexcept {
  if (!skip_) {
    if (Element c = at_.first_child()) {
      at_ = c;
      return;
    }
  }
  skip_ = false;
  // Up until a sibling follows, never above the top.
  for (Element n = at_; n && n != top_; n = n.parent()) {
    if (Element s = n.next_sibling()) {
      at_ = s;
      return;
    }
  }
  at_ = Element();
}

void Descendants::iterator::settle() noexcept {
  // skip_ makes step leave a non-element node by its siblings rather than its children.
  while (at_ && at_.type() != pugi::node_element) {
    // Non-element nodes have no element children worth visiting.
    skip_ = true;
    step();
  }
}

Element find_descendant(Element top, std::string_view name) noexcept {
  for (Element e : descendants(top)) {
    if (local_name(e) == name) return e;
  }
  return {};
}

namespace {

// "line L, column C" of a byte offset, columns counted in characters.
std::string where(std::string_view text, std::ptrdiff_t offset) {
  // A negative or too-large offset is clamped to the text.
  const std::size_t end = offset < 0 ? 0 : std::min(static_cast<std::size_t>(offset), text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Whether every text the parser produced is UTF-8. The input is; only a character
// reference (&#...;) can make it otherwise, such as one naming a surrogate.
bool all_utf8(const pugi::xml_document& doc) {
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (!text::is_utf8(n.value())) return false;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      if (!text::is_utf8(a.value())) return false;
    }
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  return true;
}

}  // namespace

Result<Tree> Tree::parse(std::string_view text) {
  Tree tree;
  tree.doc_ = std::make_unique<pugi::xml_document>();
  const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;
  const pugi::xml_parse_result r = tree.doc_->load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  // Checked before any other error: a declaration is refused whatever follows it.
  bool doctype = r.status == pugi::status_bad_doctype;
  for (pugi::xml_node n = tree.doc_->first_child(); n && !doctype; n = n.next_sibling()) {
    doctype = n.type() == pugi::node_doctype;
  }
  if (doctype) return Error::fibex("XML with DTD detected");
  if (!r) return Error::fibex(std::string(r.description()) + " at " + where(text, r.offset));
  int roots = 0;
  for (pugi::xml_node n = tree.doc_->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++roots;
  }
  if (roots != 1) return Error::fibex("the document has " + std::to_string(roots) + " root elements, not one");
  // The walk runs only when the text has a character reference, since only such a reference can
  // produce text that is not UTF-8.
  if (text.find("&#") != std::string_view::npos && !all_utf8(*tree.doc_)) {
    return Error::fibex("a character reference names no Unicode character");
  }
  return tree;
}

}  // namespace morvek_core::fibex::xml

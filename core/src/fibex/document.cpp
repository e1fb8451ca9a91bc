/*
 * Loads a FIBEX file into an XML tree and builds an index from every element's ID attribute to
 * that element. `load` and `parse` both check for UTF-8 before parsing, and only `load` adds the
 * path to its errors. They then share `from_utf8`, which parses the text, requires the root to be
 * FIBEX and fills the index in document order.
 */
#include "document.hpp"

#include "../posix.hpp"
#include "../text.hpp"

namespace morvek_core::fibex {

Result<Document> Document::load(const std::string& path, const time::Interrupt& interrupt) {
  auto bytes = posix::read_file(path, posix::kDescriptionFileLimit, interrupt);
  if (!bytes.ok()) return std::move(bytes).error().with_context(path);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_utf8(text)) {
    return Error::io_message(error::IoKind::InvalidData, path + ": the file is not valid UTF-8");
  }
  auto doc = from_utf8(text);
  // XML and root errors come back as Fibex errors, and only their detail is kept behind the path
  // prefix.
  if (!doc.ok()) return Error::fibex(path + ": " + doc.error().detail());
  return doc;
}

Result<Document> Document::parse(std::string_view text) {
  if (!text::is_utf8(text)) return Error::fibex("the text is not valid UTF-8");
  return from_utf8(text);
}

Result<Document> Document::from_utf8(std::string_view text) {
  Document doc;
  MORVEK_ASSIGN(doc.tree_, xml::Tree::parse(text));
  const xml::Element root = doc.root();
  if (xml::local_name(root) != "FIBEX") {
    return Error::fibex("the root element is " + std::string(xml::local_name(root)) + ", not FIBEX");
  }
  // About one ID per 128 bytes in real files: sized once instead of rehashed.
  doc.ids_.reserve(text.size() / 128 + 16);
  // The root is indexed before the walk, so a descendant with the same ID replaces it. That keeps
  // the last element in document order, as every later `insert_or_assign` does.
  if (auto id = xml::attribute(root, "ID")) doc.ids_.insert_or_assign(*id, root);
  for (xml::Element e : xml::descendants(root)) {
    if (auto id = xml::attribute(e, "ID")) doc.ids_.insert_or_assign(*id, e);
  }
  return doc;
}

}  // namespace morvek_core::fibex

// A FIBEX file as the network and service readers share it: read once (bounded,
// checked to be UTF-8), parsed once into an XML tree whose root is FIBEX, and
// indexed by the ID attributes of its elements so references resolve in constant
// time. Each half of the reader builds its own model from one Document.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "../result.hpp"
#include "../time.hpp"
#include "xml.hpp"

namespace morvek_core::fibex {

class Document {
 public:
  // Reads and parses the file. A read failure (or text that is not UTF-8) is an
  // Error::Io "{path}: {system text}" of the system's kind; an XML error, or a
  // root element other than FIBEX, an Error::Fibex "{path}: {reader text}".
  // The read of a pipe asks `interrupt` while it waits (posix::read_file).
  static Result<Document> load(const std::string& path, const time::Interrupt& interrupt = {});
  // The same over text in memory; the errors carry no path.
  static Result<Document> parse(std::string_view text);

  xml::Element root() const noexcept { return tree_.root(); }

  // The element whose first ID attribute has this value; when several share it,
  // the last in document order. A null element when none has it.
  xml::Element find(std::string_view id) const noexcept {
    auto it = ids_.find(id);
    return it == ids_.end() ? xml::Element() : it->second;
  }
  std::size_t id_count() const noexcept { return ids_.size(); }

 private:
  static Result<Document> from_utf8(std::string_view text);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  xml::Tree tree_;
  // Keys view attribute values owned by the tree.
  std::unordered_map<std::string_view, xml::Element, Hash, std::equal_to<>> ids_;
};

}  // namespace morvek_core::fibex

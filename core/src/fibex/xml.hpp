// The XML tree of a network or service description, read the way every part of
// the FIBEX reader reads it: elements and attributes by local name (a namespace
// prefix is ignored, never checked), element text as the first child's text
// trimmed of Unicode white space, and walks that loop instead of recursing, so a
// deeply nested file cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "../result.hpp"

namespace morvek_core::fibex::xml {

// An element of a parsed tree (or none: a null element tests false). Cheap to copy;
// valid while its Tree lives.
using Element = pugi::xml_node;

// The name without its namespace prefix.
std::string_view local_name(const char* qualified) noexcept;
inline std::string_view local_name(Element e) noexcept { return local_name(e.name()); }

// The first child element of that local name, or a null element.
Element child(Element e, std::string_view name) noexcept;

// The value of the first attribute of that local name, untrimmed.
std::optional<std::string_view> attribute(Element e, std::string_view name) noexcept;

// The first child's text when that child is text (or CDATA), trimmed; else empty.
std::string_view text(Element e) noexcept;

// The child elements of one local name, in document order; lazy.
class Children {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    iterator() = default;
    iterator(Element at, std::string_view name) noexcept : at_(at), name_(name) { settle(); }
    const Element& operator*() const noexcept { return at_; }
    const Element* operator->() const noexcept { return &at_; }
    iterator& operator++() noexcept {
      at_ = at_.next_sibling();
      settle();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    void settle() noexcept;
    Element at_;
    std::string_view name_;
  };

  Children(Element parent, std::string_view name) noexcept : parent_(parent), name_(name) {}
  iterator begin() const noexcept { return iterator(parent_.first_child(), name_); }
  iterator end() const noexcept { return iterator(); }

 private:
  Element parent_;
  std::string_view name_;
};

inline Children children(Element e, std::string_view name) noexcept { return Children(e, name); }

// Every element strictly below `top`, in document order; lazy and iterative.
class Descendants {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    iterator() = default;
    iterator(Element top, Element at) noexcept : top_(top), at_(at) { settle(); }
    const Element& operator*() const noexcept { return at_; }
    const Element* operator->() const noexcept { return &at_; }
    iterator& operator++() noexcept {
      step();
      settle();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

    // Skips the subtree below the current element: the next step goes to its
    // following sibling (or an ancestor's).
    void skip_children() noexcept { skip_ = true; }

   private:
    void step() noexcept;
    void settle() noexcept;  // moves on to the next element node
    Element top_;
    Element at_;
    bool skip_ = false;
  };

  explicit Descendants(Element top) noexcept : top_(top) {}
  iterator begin() const noexcept { return iterator(top_, top_.first_child()); }
  iterator end() const noexcept { return iterator(); }

 private:
  Element top_;
};

inline Descendants descendants(Element e) noexcept { return Descendants(e); }

// The first element of that local name strictly below `top`, in document order.
Element find_descendant(Element top, std::string_view name) noexcept;

// A parsed document. Comments and processing instructions are kept (they decide
// what an element's text is); a document type declaration is refused, so no
// entity defined in the file is ever expanded.
class Tree {
 public:
  // Parses UTF-8 text (the caller checks the encoding: for a file that is an I/O
  // matter). Fails with Error::Fibex whose text is the reader's own: "XML with DTD
  // detected", or the parse error with its line and column. A character reference
  // that names no XML character is refused too, so every text of the tree is UTF-8.
  static Result<Tree> parse(std::string_view text);

  Element root() const noexcept { return doc_->document_element(); }

 private:
  std::unique_ptr<pugi::xml_document> doc_;  // nodes must not move: indexes point at them
};

}  // namespace morvek_core::fibex::xml

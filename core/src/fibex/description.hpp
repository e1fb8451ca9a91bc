// The network half of a FIBEX description: its channels, frames, PDUs (with their
// multiplexers), signals and codings, read once from a Document and looked up by
// ID. Texts are views into the Document, which must outlive the Description.
//
// Reading rules:
// - Elements are found where the format puts them: ELEMENTS/CHANNELS/CHANNEL,
//   ELEMENTS/FRAMES/FRAME, ELEMENTS/PDUS/PDU and ELEMENTS/SIGNALS/SIGNAL. The
//   codings (PROCESSING-INFORMATION/CODINGS/CODING) are the service half's: the
//   two halves share them, so they are read once, by someip::read_xml and under
//   its rules (a CODING without an ID fails the load there).
// - An element without an ID cannot be referred to and is left out; when several
//   share an ID, the last in document order is kept (as the document's ID index does).
// - A name is the SHORT-NAME when it is not empty, else the ID.
// - Numbers that the model keeps (lengths, bit positions, switch lengths) must be
//   unsigned 32-bit integers when present; any other text fails the read with a
//   text that names the element. Missing references (PDU-REF, SIGNAL-REF) fail too.
// - Instance lists keep document order; SEQUENCE-NUMBER is not looked at.
// - A PDU is multiplexed when its MULTIPLEXER has a DYNAMIC-PART with a
//   SEGMENT-POSITION; its switch is the MULTIPLEXER's SWITCH (missing values count
//   as 0, which the frame reader refuses as a switch that does not fit). Switched
//   PDU instances need a PDU-REF and an integer SWITCH-CODE; others, and repeated
//   codes after the first, are left out (the frame reader notices and refuses).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../result.hpp"
#include "../someip/model.hpp"
#include "coding.hpp"
#include "document.hpp"

namespace morvek_core::fibex {

struct ChannelDef {
  std::string_view id;
  std::optional<std::string_view> short_name;
};

// Where a PDU, a signal or a switch lies inside its container.
struct Instance {
  std::string_view ref;  // PDU-REF or SIGNAL-REF
  std::optional<std::uint32_t> bit_position;
  bool high_low = false;  // IS-HIGH-LOW-BYTE-ORDER is "true": big-endian
};

struct FrameDef {
  std::string_view id;
  std::optional<std::string_view> short_name;
  std::optional<std::string_view> desc;
  std::uint32_t byte_length = 0;
  std::vector<Instance> pdus;

  std::string_view name() const noexcept { return short_name ? *short_name : id; }
};

struct SwitchDef {
  std::optional<std::string_view> short_name;
  std::uint32_t bit_position = 0;
  std::uint32_t bit_length = 0;
  bool high_low = false;
};

struct MultiplexerDef {
  SwitchDef switch_;
  std::map<std::uint64_t, Instance> switched;  // by switch code
};

struct PduDef {
  std::string_view id;
  std::optional<std::string_view> short_name;
  std::uint32_t byte_length = 0;
  std::vector<Instance> signals;
  std::optional<MultiplexerDef> multiplexer;

  std::string_view name() const noexcept { return short_name ? *short_name : id; }
};

struct SignalDef {
  std::string_view id;
  std::optional<std::string_view> short_name;
  std::optional<std::string_view> desc;
  std::string_view coding_ref;  // empty without CODING-REF

  std::string_view name() const noexcept { return short_name ? *short_name : id; }
};

class Description {
 public:
  // Fails with Error::Fibex whose text names the faulty element; the caller adds
  // the path. `codings` are those the service half read from the same document.
  static Result<Description> read(const Document& doc, someip::TextMap<CodingDef> codings);

  const std::vector<ChannelDef>& channels() const noexcept { return channels_; }
  const FrameDef* frame(std::string_view id) const noexcept { return find(frames_, id); }
  const PduDef* pdu(std::string_view id) const noexcept { return find(pdus_, id); }
  const SignalDef* signal(std::string_view id) const noexcept { return find(signals_, id); }
  const CodingDef* coding(std::string_view id) const noexcept {
    auto it = codings_.find(id);
    return it == codings_.end() ? nullptr : &it->second;
  }

 private:
  template <class T>
  using ById = std::unordered_map<std::string_view, T>;
  template <class T>
  static const T* find(const ById<T>& m, std::string_view id) noexcept {
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
  }

  std::vector<ChannelDef> channels_;
  ById<FrameDef> frames_;
  ById<PduDef> pdus_;
  ById<SignalDef> signals_;
  someip::TextMap<CodingDef> codings_;
};

}  // namespace morvek_core::fibex

// Builders for small FIBEX documents: each test states only the elements that
// matter to it, and the builders wrap them the way a real file nests them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fibex/network.hpp"

namespace fibex_fixtures {

namespace fx = morvek_core::fibex;

inline std::string short_name(const std::string& name) {
  // An empty name leaves out the SHORT-NAME element entirely instead of writing an empty one, so
  // tests can build nameless elements.
  return name.empty() ? "" : "<ho:SHORT-NAME>" + name + "</ho:SHORT-NAME>";
}

inline std::string byte_order(bool high_low) {
  // The byte-order element is always written. Only the flag's text changes between "true" and
  // "false".
  return std::string("<fx:IS-HIGH-LOW-BYTE-ORDER>") + (high_low ? "true" : "false") + "</fx:IS-HIGH-LOW-BYTE-ORDER>";
}

inline std::string bit_position(std::optional<unsigned> bit) {
  // With no bit the BIT-POSITION element is left out, which lets a test build an instance that has
  // no position.
  return bit ? "<fx:BIT-POSITION>" + std::to_string(*bit) + "</fx:BIT-POSITION>" : "";
}

// The instance ID is "PI_" followed by the ref. The default bit is 0, and that 0 is written out;
// only an explicit nullopt drops the position.
inline std::string pdu_instance(const std::string& ref, std::optional<unsigned> bit = 0, bool high_low = false) {
  return "<fx:PDU-INSTANCE ID='PI_" + ref + "'><fx:PDU-REF ID-REF='" + ref + "'/>" + bit_position(bit) +
         byte_order(high_low) + "</fx:PDU-INSTANCE>";
}

inline std::string frame(const std::string& id, unsigned length, const std::string& pdu_instances,
                         const std::string& name = "", const std::string& extra = "") {
  // `extra` goes right after the short name and before BYTE-LENGTH. The pdu builder places its
  // `extra` differently.
  return "<fx:FRAME ID='" + id + "'>" + short_name(name) + extra + "<fx:BYTE-LENGTH>" + std::to_string(length) +
         "</fx:BYTE-LENGTH><fx:PDU-INSTANCES>" + pdu_instances + "</fx:PDU-INSTANCES></fx:FRAME>";
}

inline std::string signal_instance(const std::string& ref, std::optional<unsigned> bit, bool high_low = false) {
  // The instance ID is "SI_" followed by the ref. Unlike pdu_instance, the bit has no default, so
  // each caller must choose between a position and nullopt.
  return "<fx:SIGNAL-INSTANCE ID='SI_" + ref + "'>" + bit_position(bit) + byte_order(high_low) +
         "<fx:SIGNAL-REF ID-REF='" + ref + "'/></fx:SIGNAL-INSTANCE>";
}

inline std::string pdu(const std::string& id, unsigned length, const std::string& signal_instances,
                       const std::string& name = "", const std::string& extra = "") {
  // Here `extra` comes after SIGNAL-INSTANCES, at the end of the PDU, and not before BYTE-LENGTH
  // as in frame.
  return "<fx:PDU ID='" + id + "'>" + short_name(name) + "<fx:BYTE-LENGTH>" + std::to_string(length) +
         "</fx:BYTE-LENGTH><fx:SIGNAL-INSTANCES>" + signal_instances + "</fx:SIGNAL-INSTANCES>" + extra + "</fx:PDU>";
}

// A MULTIPLEXER with a switch and a dynamic part; `switched` holds
// SWITCHED-PDU-INSTANCE elements, `static_part` STATIC-PDU-INSTANCE elements.
inline std::string multiplexer(const std::string& switch_name, unsigned switch_bit, unsigned switch_length,
                               const std::string& switched, const std::string& static_part = "") {
  // The element IDs SW, DP and ST are fixed, and the dynamic part has one segment position at bit
  // 8. The switch is always little-endian, and STATIC-PART is written only when `static_part` is
  // not empty.
  return "<fx:MULTIPLEXER><fx:SWITCH ID='SW'>" + short_name(switch_name) + "<fx:BIT-POSITION>" +
         std::to_string(switch_bit) + "</fx:BIT-POSITION>" + byte_order(false) + "<ho:BIT-LENGTH>" +
         std::to_string(switch_length) + "</ho:BIT-LENGTH></fx:SWITCH>"
         "<fx:DYNAMIC-PART ID='DP'><fx:SEGMENT-POSITIONS><fx:SEGMENT-POSITION><fx:BIT-POSITION>8</fx:BIT-POSITION>"
         "</fx:SEGMENT-POSITION></fx:SEGMENT-POSITIONS><fx:SWITCHED-PDU-INSTANCES>" +
         switched + "</fx:SWITCHED-PDU-INSTANCES></fx:DYNAMIC-PART>" +
         (static_part.empty() ? "" : "<fx:STATIC-PART ID='ST'>" + static_part + "</fx:STATIC-PART>") +
         "</fx:MULTIPLEXER>";
}

inline std::string switched(const std::string& ref, const std::string& code, const std::string& extra = "") {
  // The switch code is inserted exactly as given, so a test can write it in any form, malformed
  // ones included.
  return "<fx:SWITCHED-PDU-INSTANCE><fx:PDU-REF ID-REF='" + ref + "'/><fx:SWITCH-CODE>" + code +
         "</fx:SWITCH-CODE>" + extra + "</fx:SWITCHED-PDU-INSTANCE>";
}

inline std::string signal(const std::string& id, const std::string& coding, const std::string& name = "",
                          const std::string& desc = "") {
  // A DESC element is written only when `desc` is not empty. The coding is referenced by its ID,
  // so `coding` must match the ID of a CODING element in the same document.
  return "<fx:SIGNAL ID='" + id + "'>" + short_name(name) + (desc.empty() ? "" : "<ho:DESC>" + desc + "</ho:DESC>") +
         "<fx:CODING-REF ID-REF='" + coding + "'/></fx:SIGNAL>";
}

// A CODED-TYPE of `bits` bits; `attributes` such as "ENCODING='SIGNED'".
inline std::string coded(std::optional<unsigned> bits, const std::string& attributes = "",
                         const std::string& category = "STANDARD-LENGTH-TYPE") {
  // `attributes` is pasted raw into the opening tag. With no bits the BIT-LENGTH element is left
  // out.
  return "<ho:CODED-TYPE CATEGORY='" + category + "' " + attributes + ">" +
         (bits ? "<ho:BIT-LENGTH>" + std::to_string(*bits) + "</ho:BIT-LENGTH>" : "") + "</ho:CODED-TYPE>";
}

// `extra` sits between CATEGORY and COMPU-INTERNAL-TO-PHYS, so it can hold elements such as a unit
// reference.
inline std::string compu_method(const std::string& category, const std::string& scales, const std::string& extra = "") {
  return "<ho:COMPU-METHOD><ho:CATEGORY>" + category + "</ho:CATEGORY>" + extra +
         "<ho:COMPU-INTERNAL-TO-PHYS><ho:COMPU-SCALES>" + scales +
         "</ho:COMPU-SCALES></ho:COMPU-INTERNAL-TO-PHYS></ho:COMPU-METHOD>";
}

inline std::string values(const std::string& tag, std::initializer_list<const char*> vs) {
  // For example, values("COMPU-NUMERATOR", {"0", "2"}) gives
  // <ho:COMPU-NUMERATOR><ho:V>0</ho:V><ho:V>2</ho:V></ho:COMPU-NUMERATOR>.
  std::string out = "<ho:" + tag + ">";
  for (const char* v : vs) out += std::string("<ho:V>") + v + "</ho:V>";
  return out + "</ho:" + tag + ">";
}

inline std::string rational_scale(std::initializer_list<const char*> num, std::initializer_list<const char*> den,
                                  const std::string& limits = "") {
  // An empty denominator list leaves out COMPU-DENOMINATOR entirely rather than writing an empty
  // one. `limits` comes before the coefficients.
  return "<ho:COMPU-SCALE>" + limits + "<ho:COMPU-RATIONAL-COEFFS>" + values("COMPU-NUMERATOR", num) +
         (den.size() ? values("COMPU-DENOMINATOR", den) : "") + "</ho:COMPU-RATIONAL-COEFFS></ho:COMPU-SCALE>";
}

inline std::string text_scale(const std::string& lower, const std::string& upper, const std::string& text) {
  // The limits and the text are inserted verbatim. This is the form used for value-to-text tables.
  return "<ho:COMPU-SCALE><ho:LOWER-LIMIT>" + lower + "</ho:LOWER-LIMIT><ho:UPPER-LIMIT>" + upper +
         "</ho:UPPER-LIMIT><ho:COMPU-CONST><ho:VT>" + text + "</ho:VT></ho:COMPU-CONST></ho:COMPU-SCALE>";
}

inline std::string coding(const std::string& id, const std::string& coded_type, const std::string& methods = "") {
  // The COMPU-METHODS wrapper appears only when `methods` is not empty.
  return "<fx:CODING ID='" + id + "'>" + coded_type +
         (methods.empty() ? "" : "<ho:COMPU-METHODS>" + methods + "</ho:COMPU-METHODS>") + "</fx:CODING>";
}

// Each field is raw XML placed inside its container element; a field left empty leaves that
// container empty.
struct Parts {
  std::string frames, pdus, signals, codings, ecus, extra_elements, units;
};

inline std::string document(const Parts& p) {
  // Every container is written even when it is empty. `extra_elements` is placed first inside
  // ELEMENTS, before ECUS. Units and codings go under PROCESSING-INFORMATION rather than ELEMENTS.
  return "<?xml version='1.0' encoding='UTF-8'?>\n"
         "<fx:FIBEX xmlns:fx='http://www.asam.net/xml/fbx' xmlns:ho='http://www.asam.net/xml'>"
         "<fx:ELEMENTS>" + p.extra_elements +
         "<fx:ECUS>" + p.ecus + "</fx:ECUS><fx:PDUS>" + p.pdus + "</fx:PDUS><fx:FRAMES>" + p.frames +
         "</fx:FRAMES><fx:SIGNALS>" + p.signals + "</fx:SIGNALS></fx:ELEMENTS>"
         "<fx:PROCESSING-INFORMATION><ho:UNIT-SPEC><ho:UNITS>" + p.units + "</ho:UNITS></ho:UNIT-SPEC>"
         "<fx:CODINGS>" + p.codings + "</fx:CODINGS></fx:PROCESSING-INFORMATION></fx:FIBEX>";
}

// A loaded document with its network; failures are kept for the test to inspect.
struct Loaded {
  // Both results live on the heap, so `error` and `network` point to objects that stay put even
  // when a Loaded is moved.
  std::unique_ptr<morvek_core::Result<fx::Document>> doc;
  std::unique_ptr<morvek_core::Result<fx::Network>> loaded;
  const fx::Network* network = nullptr;
  const morvek_core::Error* error = nullptr;

  // After construction exactly one of `network` and `error` is non-null. A parse failure stops
  // before the network is built, and `loaded` then stays empty.
  explicit Loaded(const std::string& text)
      : doc(std::make_unique<morvek_core::Result<fx::Document>>(fx::Document::parse(text))) {
    if (!doc->ok()) {
      error = &doc->error();
      return;
    }
    loaded = std::make_unique<morvek_core::Result<fx::Network>>(fx::Network::create(doc->value()));
    if (!loaded->ok()) {
      error = &loaded->error();
      return;
    }
    network = &loaded->value();
  }

  // Dereferences `network`, so it may only be called after a load that succeeded. The triggering
  // always uses identifier 0x123.
  morvek_core::Result<morvek_core::dbc::Message> message(const std::string& frame_id,
                                                         fx::BusKind bus = fx::BusKind::Can,
                                                         const std::string& triggering = "FT") const {
    fx::Triggering t;
    t.id = triggering;
    t.frame = frame_id;
    t.identifier = 0x123;
    return network->message(t, bus);
  }
};

// One frame F of `length` bytes holding PDU P (same length) with one signal S at
// `bit` using coding C, plus whatever else the test adds.
inline std::string one_signal(const std::string& coding_element, unsigned bit = 0, unsigned length = 8,
                              bool high_low = false, const std::string& units = "") {
  // The single signal refers to coding "C", so `coding_element` must be a CODING with ID 'C'. The
  // PDU instance sits at bit 0 of the frame.
  Parts p;
  p.frames = frame("F", length, pdu_instance("P"), "Frame");
  p.pdus = pdu("P", length, signal_instance("S", bit, high_low), "Pdu");
  p.signals = signal("S", "C", "Sig", "a signal");
  p.codings = coding_element;
  p.units = units;
  return document(p);
}

}  // namespace fibex_fixtures

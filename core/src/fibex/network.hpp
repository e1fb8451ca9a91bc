// A loaded FIBEX network while one channel is read from it: the document with its
// ID index, the network description, the ECUs and the ports through which they
// send and receive each frame triggering. `message` turns one frame triggering
// into a message of the signal database: its PDUs placed in the frame, their
// signals with codings, multiplexed PDUs as multiplexing conditions, and signal
// names qualified by their PDU where two PDUs of a frame share one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../dbc/mod.hpp"
#include "../result.hpp"
#include "../time.hpp"
#include "compu.hpp"
#include "description.hpp"
#include "document.hpp"
#include "placement.hpp"

namespace morvek_core::fibex {

enum class BusKind : std::uint8_t { Can, Lin, FlexRay };

// The ECUs that receive (inputs) and send (outputs) one frame triggering, each
// once, in the order met.
struct Ports {
  std::vector<std::string_view> inputs;
  std::vector<std::string_view> outputs;
};

struct Ecus {
  std::vector<std::string_view> names;  // document order, each once
  std::unordered_map<std::string_view, Ports> ports;  // by frame triggering ID
};

// Every ECU under ECUS (named by SHORT-NAME, else ID; neither: left out) with the
// frame triggerings its INPUT-PORTs and OUTPUT-PORTs refer to; a port inside an
// ECU nested in another counts for the inner one only. Never fails.
Ecus ecus(const Document& doc);

// One frame triggering as the bus reader found it.
struct Triggering {
  std::string_view id;     // empty without an ID attribute
  std::string_view frame;  // the ID-REF of its FRAME-REF
  std::optional<time::Duration> cycle_time;
  std::uint32_t identifier = 0;  // CAN identifier, LIN frame identifier or first FlexRay slot
  bool extended = false;
  bool fd = false;
};

// A signal of the frame being built, with the PDU whose instance produced it.
struct FrameSignal {
  std::string_view pdu;
  std::string_view name;
  dbc::Signal signal;
};

class Network {
 public:
  // Reads the network description and the ECU ports of a loaded document, which
  // must outlive the Network. Fails with the description's errors, those of its
  // service half (datatypes, codings) included; of that half only the codings,
  // which network signals use too, are kept.
  static Result<Network> create(const Document& doc);

  const Document& doc() const noexcept { return *doc_; }
  const Description& fibex() const noexcept { return fibex_; }
  const std::vector<std::string_view>& ecus() const noexcept { return ecus_.names; }
  const Ports* ports(std::string_view triggering) const noexcept {
    auto it = ecus_.ports.find(triggering);
    return it == ecus_.ports.end() ? nullptr : &it->second;
  }

  // The database message of one frame triggering; Error::Fibex on any fault.
  Result<dbc::Message> message(const Triggering& triggering, BusKind bus) const;

  // Appends the signals of one PDU's signal instances, placed in the frame (the
  // caller drops the list on failure). `mux`, when given, is copied into each.
  Status pdu_signals(std::uint32_t pdu_length, const Placement& placement, std::vector<FrameSignal>& out,
                     std::string_view pdu, const std::vector<Instance>& instances, const dbc::Mux* mux) const;

  // The PDU of a switched or static PDU instance, with its name; `context` is
  // "multiplexed PDU {}".
  Result<std::pair<const PduDef*, std::string_view>> inner_pdu(std::string_view context,
                                                                std::string_view ref) const;

 private:
  // What a coding makes of a signal's value: read once per coding, copied into
  // every signal that uses it.
  struct Scaling {
    double factor = 1.0;
    double offset = 0.0;
    std::vector<std::pair<std::int64_t, std::string>> choices;
    std::optional<dbc::coding::Coding> coding;
    std::optional<double> min;
    std::optional<double> max;
    std::string unit;
  };

  Network() = default;
  Result<const Scaling*> scaling(std::string_view coding_ref, xml::Element coding, bool integer,
                                 std::pair<double, double> raw_range) const;
  Status multiplexed(const PduDef& pdu, std::string_view name, std::string_view ref, const Placement& placement,
                     std::vector<FrameSignal>& out) const;

  const Document* doc_ = nullptr;
  Description fibex_;
  Ecus ecus_;
  // Filled while messages are built (one thread, during one load).
  mutable std::unordered_map<std::string_view, std::unique_ptr<const Scaling>> scalings_;
};

}  // namespace morvek_core::fibex

// Signal instances of one PDU to database signals: value type from the coded
// type, scaling from the compu methods, then placed in the frame.
#include <limits>

#include "../numeric.hpp"
#include "network.hpp"

namespace morvek_core::fibex {
namespace {

// What the coded type says about raw values: the database value type, whether the raw value is
// signed, and whether raw values are integers (false only for floats), which scaling() passes on
// to the coding it builds.
struct Encoding {
  dbc::ValueType type = dbc::ValueType::Integer;
  bool is_signed = false;
  bool integer = true;  // raw values are integers
};

// Chosen in order: a float when the encoding is IEEE floating or the base type is a float, and
// then n must be 32 or 64; with no encoding, an Integer that is signed only for the AInt base
// types; otherwise by the encoding. Example: no encoding, base AInt16, n 12 gives a signed
// Integer.
Result<Encoding> encoding(const CodedTypeDef& t, std::uint32_t n, const std::string& context) {
  using E = CodedEncoding;
  using B = BaseDataKind;
  const bool float_base = t.base_data_type == B::AFloat32 || t.base_data_type == B::AFloat64;
  if (t.encoding == E::IeeeFloating || float_base) {
    if (n != 32 && n != 64) return Error::fibex(context + ": a float is 32 or 64 bits, not " + std::to_string(n));
    return Encoding{n == 32 ? dbc::ValueType::Float32 : dbc::ValueType::Float64, true, false};
  }
  if (!t.encoding) {
    const auto b = t.base_data_type;
    const bool is_signed = b == B::AInt8 || b == B::AInt16 || b == B::AInt32 || b == B::AInt64;
    return Encoding{dbc::ValueType::Integer, is_signed, true};
  }
  switch (*t.encoding) {
    case E::Signed: case E::E2C: return Encoding{dbc::ValueType::Integer, true, true};
    case E::Unsigned: case E::Bit: return Encoding{dbc::ValueType::Integer, false, true};
    case E::SM: return Encoding{dbc::ValueType::SignMagnitude, true, true};
    case E::E1C: return Encoding{dbc::ValueType::OnesComplement, true, true};
    // Every other encoding falls through to the error below.
    default: break;
  }
  return Error::fibex(context + ": unsupported encoding " + std::string(name(*t.encoding)));
}

// The lowest and highest raw value of the coded type, exact integers rounded once.
std::pair<double, double> raw_range(const Encoding& e, std::uint32_t n) {
  using numeric::i128;
  // pdu_signals checks that n lies in 1..64 before calling, so the 128-bit shifts by n - 1 or n
  // cannot overflow. Sign-magnitude and ones' complement have no extra negative value: n 8 gives
  // -127..127, against -128..127 for a signed Integer.
  switch (e.type) {
    // The largest finite 32-bit float, written as a double.
    case dbc::ValueType::Float32: return {-3.4028234663852886e38, 3.4028234663852886e38};
    case dbc::ValueType::Float64:
      return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    case dbc::ValueType::SignMagnitude:
    case dbc::ValueType::OnesComplement: {
      const i128 m = (i128{1} << (n - 1)) - 1;
      return {numeric::to_f64(-m), numeric::to_f64(m)};
    }
    case dbc::ValueType::Integer: break;
  }
  if (e.is_signed) return {numeric::to_f64(-(i128{1} << (n - 1))), numeric::to_f64((i128{1} << (n - 1)) - 1)};
  return {0.0, numeric::to_f64((i128{1} << n) - 1)};
}

}  // namespace

// Keeps one Scaling per coding reference in scalings_. Each one is owned by a unique_ptr, so the
// returned pointer does not move when more entries are added.
Result<const Network::Scaling*> Network::scaling(std::string_view coding_ref, xml::Element coding, bool integer,
                                                 std::pair<double, double> raw_range) const {
  // A coding has one coded type, so the integer flag and raw range are the same
  // for every signal that finds it here.
  if (auto it = scalings_.find(coding_ref); it != scalings_.end()) return it->second.get();
  MORVEK_ASSIGN(Compu compu, Compu::read(*doc_, coding, coding_ref));
  auto out = std::make_unique<Scaling>();
  // A plain compu gives factor, offset and value texts directly. Otherwise the scales go into a
  // Coding, and a scale becomes a choice only if its conversion is a text and its lower limit is
  // closed and integral; that limit is saturated to int64.
  if (std::optional<Plain> plain = compu.plain()) {
    out->factor = plain->factor;
    out->offset = plain->offset;
    out->choices = std::move(plain->choices);
  } else {
    for (const dbc::coding::Scale& scale : compu.scales) {
      const std::string* text = scale.conversion.if_text();
      if (!text || scale.lower.kind != dbc::coding::Limit::Kind::Closed || !numeric::is_integral(scale.lower.value)) {
        continue;
      }
      out->choices.emplace_back(numeric::saturating_cast<std::int64_t>(scale.lower.value), *text);
    }
    // compu.scales is moved into the coding here, so it is read only in the loop above.
    out->coding = dbc::coding::Coding::create(std::move(compu.scales), integer, raw_range.first, raw_range.second);
  }
  out->min = compu.min;
  out->max = compu.max;
  out->unit = std::move(compu.unit);
  const Scaling* p = out.get();
  // Inserted only after Compu::read succeeds, so a failing coding leaves nothing cached and is
  // read again by the next signal that uses it.
  scalings_.emplace(coding_ref, std::move(out));
  return p;
}

// Handles the instances in order and returns at the first error; signals already pushed to out
// stay there.
Status Network::pdu_signals(std::uint32_t pdu_length, const Placement& placement, std::vector<FrameSignal>& out,
                            std::string_view pdu, const std::vector<Instance>& instances, const dbc::Mux* mux) const {
  for (const Instance& in : instances) {
    const SignalDef* sig = fibex_.signal(in.ref);
    if (!sig) {
      return Error::fibex("PDU " + std::string(pdu) + " refers to unknown signal " + std::string(in.ref));
    }
    const std::string_view name = sig->name();
    std::string context = "signal ";
    context.append(name).append(" of PDU ").append(pdu);

    const CodingDef* coding = fibex_.coding(sig->coding_ref);
    if (!coding || !coding->coded_type) {
      return Error::fibex(context + ": coding " + std::string(sig->coding_ref) +
                          " is missing or has no supported CODED-TYPE");
    }
    const CodedTypeDef& type = *coding->coded_type;
    if (type.category != CodedCategory::StandardLengthType) {
      return Error::fibex(context + ": only STANDARD-LENGTH-TYPE codings are supported");
    }
    if (!type.bit_length) return Error::fibex(context + ": the coding has no BIT-LENGTH");
    const std::uint32_t n = *type.bit_length;
    // encoding() runs first, so a float of the wrong width fails with its own message before the
    // general size check below.
    MORVEK_ASSIGN(const Encoding enc, encoding(type, n, context));
    if (!in.bit_position) return Error::fibex(context + ": the signal instance has no BIT-POSITION");
    const std::uint32_t p = *in.bit_position;
    // Both checks must pass before raw_range, which shifts by n. fits decides whether the bits lie
    // within the PDU without building the bit list.
    if (n < 1 || n > 64 || !fits(p, n, in.high_low, pdu_length)) {
      return Error::fibex(context + ": " + std::to_string(n) + " bits from bit " + std::to_string(p) +
                          " do not fit in " + std::to_string(pdu_length) + " bytes");
    }
    const xml::Element coding_element = doc_->find(sig->coding_ref);
    if (!coding_element) return Error::fibex("coding " + std::string(sig->coding_ref) + " not found");
    MORVEK_ASSIGN(const Scaling* scaling,
                  this->scaling(sig->coding_ref, coding_element, enc.integer, raw_range(enc, n)));

    // Built in PDU coordinates; apply then rewrites start_bit and motorola into frame coordinates,
    // and on failure nothing is pushed.
    dbc::Signal s;
    s.name = std::string(name);
    s.start_bit = p;
    s.size = n;
    s.motorola = in.high_low;
    s.is_signed = enc.is_signed;
    s.value_type = enc.type;
    s.factor = scaling->factor;
    s.offset = scaling->offset;
    s.choices = scaling->choices;
    s.coding = scaling->coding;
    s.min = scaling->min;
    s.max = scaling->max;
    s.unit = scaling->unit;
    if (sig->desc) s.comment = std::string(*sig->desc);
    if (mux) s.mux = *mux;
    MORVEK_TRY(placement.apply(s, pdu_length, pdu, name));
    out.push_back(FrameSignal{pdu, name, std::move(s)});
  }
  return {};
}

}  // namespace morvek_core::fibex

// The someip codec: SOME/IP messages of the services a description defines, as
// named messages with the nine header fields and the parameters, and back.
// Decoding keeps one byte stream per packet source (or takes whole datagrams);
// encoding fills the header from the operation, optional header fields and a
// session counter per method.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../someip/model.hpp"
#include "../someip/payload.hpp"
#include "mod.hpp"

namespace morvek_core::codec::someip {

namespace model = ::morvek_core::someip;
namespace payload = ::morvek_core::someip::payload;

enum class OpKind : std::uint8_t { Method, Event, Getter, Setter, Notifier };

// One operation: a method, an event or a field accessor, under its message name.
struct Op {
  std::string name;
  std::size_t service = 0;  // position among the interfaces of its (service, major) key
  std::uint16_t service_id = 0;
  std::uint16_t method_id = 0;
  OpKind kind = OpKind::Method;
  std::uint8_t major = 0;
};

class Someip final : public Codec {
 public:
  // "someip:path/to/services.xml" with the options client_id, decode_choices and stream.
  // A file that cannot be read or understood is a Fibex error, except a read
  // that the caller's interrupt (Ctrl-C) ends: that stays the Interrupted I/O error.
  static Result<CodecBox> open(CodecSpec spec);
  // A codec over a loaded description (tests, tools); `path` names it in errors.
  static Result<std::unique_ptr<Someip>> create(model::ServiceModel model, std::string_view path,
                                                std::uint16_t client_id, bool decode_choices,
                                                std::optional<bool> stream);

  Status encode(const Message& msg, std::vector<Packet>& out) override;
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Drops the unfinished bytes of `source`. Messages a failed decode left
  // waiting belong to no source: the next decode still returns them.
  void end_source(const std::optional<std::uint64_t>& source) override;

  const std::vector<Op>& ops() const noexcept { return ops_; }
  // The parameters a message of this type carries for the operation, in order.
  std::span<const model::ServiceParam> params(const Op& op, std::uint8_t message_type) const;
  // The next session identifier of a (service, method) pair: 1 after 0 and after 0xFFFF.
  std::uint16_t next_session(std::uint16_t service_id, std::uint16_t method_id);
  // Packet sources with unfinished stream bytes waiting (none wait for an empty buffer).
  std::size_t buffered_sources() const noexcept { return buffers_.size() + (unsourced_.empty() ? 0 : 1); }

 private:
  Someip(model::ServiceModel model, std::uint16_t client_id, bool decode_choices, std::optional<bool> stream);
  void index();
  void compile();
  // One whole SOME/IP message (header and payload) to a message.
  Status decode_one(std::span<const std::uint8_t> bytes, const Packet& from, std::vector<std::uint8_t>* owned,
                    Message& out) const;

  model::ServiceModel model_;
  payload::DecodePlan plan_;  // over model_
  std::vector<Op> ops_;
  // A message parameter as decoding meets it: its plan (none: the serializer
  // decodes it) and whether its name clashes with a header field's.
  struct PlannedParam {
    const model::ServiceParam* param;
    const payload::DecodePlan::Node* plan;
    value::Name name;
    bool header_name;
  };
  struct PlannedOp {
    std::vector<PlannedParam> request;   // any message type but a response
    std::vector<PlannedParam> response;
  };
  std::vector<PlannedOp> planned_;  // by position in ops_
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> by_name_;
  std::unordered_map<std::uint64_t, std::size_t> by_key_;  // service << 24 | major << 16 | method
  std::unordered_map<std::uint32_t, std::uint16_t> sessions_;  // service << 16 | method
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> buffers_;  // by packet source
  std::vector<std::uint8_t> unsourced_;                                   // packets without a source
  std::vector<Message> pending_;
  std::uint16_t client_id_;
  bool decode_choices_;
  std::optional<bool> stream_;
};

}  // namespace morvek_core::codec::someip

// The shape the GNSS stream codecs (ubx, nmea, rtcm, sbf) share. Each cuts the
// byte stream of every packet source into frames with its own framing scan (the
// contract of gnss/stream.hpp), makes each frame one message that carries it, and
// reads a frame's name and fields only when its message is handed out (see
// Codec::cuts_frames). A codec derives from StreamCodec<Self> and gives what is
// its own, reached from here without a virtual call:
//
//   static constexpr std::string_view kLabel;   // "the ubx codec": its errors' label
//   static constexpr bool kFramesCarrySource;    // whether a frame's message carries
//                                                // the source of its packet (the
//                                                // timestamp it always carries)
//   static std::size_t scan(gnss::ByteView bytes, const FrameSink& sink);
//       the framing scan, handing each complete frame to `sink`;
//   bool read(gnss::ByteView frame, std::string& name, message::Fields& fields);
//       the name and fields of one cut frame; false leaves its message nameless
//       and fieldless (a refused line; a packet too short to be a frame, which
//       only a direct decode_single can hand it);
//   Status encode(const Message& msg, std::vector<Packet>& out);
//
// and, unless it takes options, nothing more: `open` below is its factory. Each
// codec's header declares `extern template class StreamCodec<Self>` and its
// source file instantiates it, so the shared operations are compiled once,
// beside the hooks they call, not in every file that builds the codec.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../gnss/stream.hpp"
#include "mod.hpp"

namespace morvek_core::codec {

// Where a scan hands its frames: the frame list, stamped with the packet that
// completed each frame.
class FrameSink {
 public:
  FrameSink(FrameList& frames, const std::optional<double>& timestamp, const gnss::Source& source)
      : frames_(frames), timestamp_(timestamp), source_(source) {}
  void operator()(gnss::ByteView frame) const { frames_.add(frame, timestamp_, source_); }

 private:
  FrameList& frames_;
  const std::optional<double>& timestamp_;
  gnss::Source source_;
};

template <class Self>
class StreamCodec : public Codec {
 public:
  // "{label} takes no argument" for any argument (the empty one too); otherwise
  // every option is refused under the label, and the codec starts with nothing
  // pending. A codec that takes options is built from them by its own open,
  // which hides this one; it still has a default constructor (its options'
  // defaults), since an explicit instantiation compiles this open too.
  static Result<CodecBox> open(CodecSpec spec) {
    MORVEK_TRY(refuse_argument(spec, Self::kLabel));
    MORVEK_TRY(std::move(spec.options).finish(Self::kLabel));
    return CodecBox(std::make_unique<Self>());
  }

  // One message per complete frame, in stream order; never fails. An unfinished
  // frame waits for the next packet of the same source.
  Status decode(Packet&& packet, std::vector<Message>& out) final {
    return decode_frames(*this, std::move(packet), out);
  }
  bool cuts_frames() const noexcept final { return true; }
  void cut(Packet&& packet, FrameList& frames) final {
    const FrameSink sink(frames, packet.timestamp, Self::kFramesCarrySource ? packet.source : gnss::Source());
    streams_.feed(packet.source, gnss::ByteView(packet.data),
                  [&sink](gnss::ByteView bytes) { return Self::scan(bytes, sink); });
  }
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) final {
    if (!static_cast<Self&>(*this).read(gnss::ByteView(packet.data), name_, fields)) return nullptr;
    return &name_;
  }
  void end_source(const gnss::Source& source) final { streams_.drop(source); }

  // The sources' unfinished frames (tests, tools).
  const gnss::Reassembly& streams() const noexcept { return streams_; }

 protected:
  // The argument check of every factory of this shape, the one that takes
  // options too.
  static Status refuse_argument(const CodecSpec& spec, std::string_view label) {
    if (!spec.argument) return {};
    std::string text(label);
    text += " takes no argument";
    return Error::invalid(std::move(text));
  }

 private:
  gnss::Reassembly streams_;
  std::string name_;  // of the last frame read
};

}  // namespace morvek_core::codec

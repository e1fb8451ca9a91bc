#include "xml_reader.hpp"

namespace morvek_core::someip {

Result<ServiceModel> read_xml(std::span<const std::uint8_t>) {
  return Error::fibex("FIBEX XML service descriptions are not read yet");
}

}  // namespace morvek_core::someip

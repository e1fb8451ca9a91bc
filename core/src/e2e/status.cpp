/*
 * Maps each CheckStatus to the name receivers report for it. A value outside the enumerators falls
 * through to "Unknown".
 */
#include "status.hpp"

namespace morvek_core::e2e {

std::string_view status_name(CheckStatus status) noexcept {
  switch (status) {
    case CheckStatus::Ok: return "Ok";
    case CheckStatus::CrcError: return "CrcError";
    case CheckStatus::DataIdError: return "DataIdError";
    case CheckStatus::DataLengthError: return "DataLengthError";
    case CheckStatus::Repeated: return "Repeated";
    case CheckStatus::OkSomeLost: return "OkSomeLost";
    case CheckStatus::WrongSequence: return "WrongSequence";
  }
  return "Unknown";
}

}  // namespace morvek_core::e2e

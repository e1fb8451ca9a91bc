// One line per built-in codec, in this order: raw, dbc, fibex, lidar, nmea,
// someip, ubx, rtcm, sbf. Each codec's owner adds its own line and include.
#include "builtins.hpp"

#include "dbc.hpp"
#include "fibex.hpp"
#include "lidar.hpp"
#include "nmea.hpp"
#include "raw.hpp"
#include "rtcm.hpp"
#include "sbf.hpp"
#include "someip.hpp"
#include "ubx.hpp"

namespace morvek_core::codec {

void insert_builtins(const std::function<void(std::string_view, CodecFactory)>& add) {
  add("raw", make_factory(&raw::Raw::open));
  add("dbc", make_factory(&dbc::Dbc::open));
  add("fibex", make_factory(&fibex::open));
  add("lidar", make_factory(&lidar::Lidar::open));
  add("nmea", make_factory(&nmea::Nmea::open));
  add("someip", make_factory(&someip::Someip::open));
  add("ubx", make_factory(&ubx::Ubx::open));
  add("rtcm", make_factory(&rtcm::Rtcm::open));
  add("sbf", make_factory(&sbf::Sbf::open));
}

}  // namespace morvek_core::codec

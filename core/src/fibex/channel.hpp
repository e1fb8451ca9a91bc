// One channel of a FIBEX network description, loaded for the fibex codec: the
// channel chosen by ID or short name, its bus kind from its cluster's protocol,
// its frame triggerings as database messages, and what LIN (identifiers,
// checksum models, schedule tables) and FlexRay (slot timings, cluster cycle,
// channel letter) add. The cycle times that schedule tables and the cluster
// cycle imply are settled here, into the database, so `every()` without a
// period sends at the description's rate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../dbc/mod.hpp"
#include "../result.hpp"
#include "../time.hpp"
#include "bus.hpp"
#include "network.hpp"

namespace morvek_core::fibex {

struct LoadedChannel {
  Bus bus;
  dbc::Database database;
};

// Reads the file once and keeps nothing of it. File and XML errors carry the
// path; channel, schedule and frame errors do not. `interrupt` as in
// Document::load.
Result<LoadedChannel> load_channel(const std::string& path, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& schedule,
                                   const time::Interrupt& interrupt = {});

// The same over a network already loaded.
Result<LoadedChannel> read_channel(const Network& network, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& schedule);

// The ID of the channel the option picks (by ID first, then by short name), or
// the one channel of a file that has one; Error::Invalid with the channel listing.
Result<std::string_view> select_channel(const Network& network, const std::optional<std::string>& channel);

// The first CLUSTER that refers to the channel (a null element for none).
xml::Element cluster_of(const Network& network, std::string_view channel_id);

// The bus kind a cluster's PROTOCOL names: LIN, else FlexRay, else CAN.
BusKind bus_kind(xml::Element cluster);

}  // namespace morvek_core::fibex

// The built-in sensor profiles and the lookup of a profile by a user's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../result.hpp"
#include "proto.hpp"

namespace morvek_core::lidar {

using proto::Profile;

// The seventeen built-in profiles in their stored order, built once per process
// (thread-safe) and shared read-only from then on.
const std::vector<Profile>& defaults();

// The built-in profiles' names, in stored order.
std::vector<std::string> names();

// The lookup form of a name: blanks, '-', '.' and '_' dropped, the rest
// lower-cased (full Unicode), so "PANDAR 40P" and "pandar_40p" are one key.
std::string key(std::string_view name);

// The first profile of `extra` (a profile file's, searched first) and then of
// the built-ins whose name, model or one of whose aliases has the key of `name`.
// A built-in comes back shared without a copy; one of `extra` as a copy. Fails
// with Error::Invalid "unknown LiDAR {:?} (known: {})".
Result<std::shared_ptr<const Profile>> find(std::string_view name, const std::vector<Profile>& extra);

}  // namespace morvek_core::lidar

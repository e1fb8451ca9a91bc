/*
 * Finds a profile by comparing the key of a user's name with the keys of each profile's name,
 * model and aliases, file profiles before built-ins; a miss lists every known name.
 */
#include "profiles.hpp"

#include "../text.hpp"

namespace morvek_core::lidar {

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& p : defaults()) out.push_back(p.name);
  return out;
}

std::string key(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    // Example: "Pandar-40P" becomes "Pandar40P" here and "pandar40p" after lower-casing.
    if (c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_') continue;
    kept += c;
  }
  return text::to_lower(kept);
}

namespace {

bool answers_to(const Profile& p, const std::string& k) {
  if (key(p.name) == k || key(p.model) == k) return true;
  for (const auto& a : p.aliases)
    if (key(a) == k) return true;
  return false;
}

}  // namespace

Result<std::shared_ptr<const Profile>> find(std::string_view name, const std::vector<Profile>& extra) {
  const std::string k = key(name);
  for (const auto& p : extra)
    if (answers_to(p, k)) return std::make_shared<const Profile>(p);
  for (const auto& p : defaults())
    // Built-ins live for the process: share them without owning.
    if (answers_to(p, k)) return std::shared_ptr<const Profile>(std::shared_ptr<const Profile>(), &p);
  std::string known;
  for (const auto* list : {&extra, &defaults()}) {
    for (const auto& p : *list) {
      if (!known.empty()) known += ", ";
      known += p.name;
    }
  }
  return Error::invalid("unknown LiDAR " + text::quoted(name) + " (known: " + known + ")");
}

}  // namespace morvek_core::lidar

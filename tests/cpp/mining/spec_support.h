// Mining specifications for the engine and detector tests: a fixed base with members replaced.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "mining/mining_spec.h"

namespace lum::testing {

// The base: no detectors, reentry_lookback 3, edit tool Edit, plan tool ExitPlanMode, Bash excluded
// from denials, empty stage lists, empty review. `members` replaces or adds top-level members
// (JSON texts by key).
inline MiningSpec make_spec(const std::map<std::string, std::string>& members) {
  std::map<std::string, std::string> all = {
      {"detectors", "[]"},
      {"reentry_lookback", "3"},
      {"edit_tools", R"(["Edit"])"},
      {"plan_tools", R"(["ExitPlanMode"])"},
      {"denial_excluded_tools", R"(["Bash"])"},
      {"provenance", "{}"},
      {"user_message", R"({"stages": []})"},
      {"calibrated", R"({"stages": []})"},
      {"review", "{}"},
  };
  for (const auto& [k, v] : members) all[k] = v;
  std::string json = "{";
  for (const auto& [k, v] : all) json += (json.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
  json += "}";
  auto spec = read_mining_spec(json);
  if (!spec) throw std::invalid_argument("test spec does not read: " + spec.error().text);
  return std::move(*spec);
}

inline MiningSpec spec_for(const std::string& detectors_json,
                           std::map<std::string, std::string> members = {}) {
  members["detectors"] = detectors_json;
  return make_spec(members);
}

}  // namespace lum::testing

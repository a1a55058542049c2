// What soak's parent (soak_parent.cpp) and the child jobs that play its
// rounds (soak.cpp) hand each other: the settings, the counters and a
// failure as JSON text, and the word of a round's progress that says the
// round is ending the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "soak/soak.h"

namespace tool::soak_jobs {

using Json = nlohmann::ordered_json;

// The count of a round's steps that says the round is ending the module.
inline constexpr std::uint32_t ending_round = 0x80000000u;

Json settings_json(const SoakSettings& s);
SoakSettings settings_of(const Json& j);

// Texts the module can make long, cut for a child's result.
std::string bounded(const std::string& text);

// One line of JSON; bytes that are not UTF-8 become U+FFFD.
std::string json_text(const Json& j);

Json counters_json(const SoakCounters& c);
// Adds the counts of `j` to `c`, and takes its count of the walk's steps.
void add_counters_of(SoakCounters& c, const Json& j);

Json failure_json(const SoakFailure& f);
SoakFailure failure_of(const Json& j);

// Writes a failure's scene at `path` (never over one of `inputs`): sets
// the failure's scene_path, or its write_error.
void write_failure_scene(SoakFailure& f, const std::string& path, const std::string& text,
                         const std::vector<std::string>& inputs);

}  // namespace tool::soak_jobs

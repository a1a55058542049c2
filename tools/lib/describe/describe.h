// `describe`: the tag types a module registers, as the host took them: the
// name, the plug-in id, the icon's size and the parameters of the
// description (id, symbol, type, label, unit), then what a scene file gives
// for each label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/result.h"
#include "scene/scene_file.h"

namespace tool {

struct DescribedParameter {
  std::int32_t id = 0;
  std::string symbol;
  std::string type;  // the description's keyword: "LINK", "LONG", ...
  std::string label;
  std::string unit;  // empty when none
  // How a scene file names it: the parameter it sets, or the button it
  // presses; none when a scene cannot reach it.
  std::optional<ParameterType> scene_type;
};

struct DescribedTag {
  std::int32_t id = 0;
  std::string name;
  std::optional<std::pair<int, int>> icon;  // width and height; none without an icon
  std::optional<std::string> description;   // the description's name; none when not registered
  std::vector<DescribedParameter> parameters;
};

struct ModuleDescription {
  std::vector<DescribedTag> tags;
  std::vector<std::string> findings;  // of the host, from load to end
  // The loads of the icon, the resources or a description that failed,
  // each with its reason.
  std::vector<std::string> failed_loads;
};

// Loads the module (load, message 1, start), reads what it registered and
// ends it; an error when the module file cannot be mapped.
host::Result<ModuleDescription> describe_module(const std::string& module_path);

// What a scene file gives for the parameter: "a whole number", "a button:
// ..." or that a scene cannot reach it.
std::string scene_value_text(const DescribedParameter& parameter);

// The tag types as describe prints them, every text of the module escaped
// as `printable` does.
std::string description_text(const ModuleDescription& description);

}  // namespace tool

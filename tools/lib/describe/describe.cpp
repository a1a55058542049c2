/*
 * Loads a module in a host, collects what it registered, and lays that out as text.
 * describe_module drives the session from opening to end and copies the tags, their parameters and
 * the host's findings into a ModuleDescription, which description_text can then format without the
 * module. A parameter's scene_type links the two: it is set only where a scene's symbol reaches
 * the parameter, and scene_value_text words it.
 */
#include "describe/describe.h"

#include <algorithm>
#include <vector>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "commands/isolation.h"
#include "host/host.h"
#include "host/module.h"
#include "output/columns.h"
#include "output/safe_text.h"
#include "run/runner.h"

namespace tool {

host::Result<ModuleDescription> describe_module(const std::string& module_path) {
  ModuleDescription out;
  host::Host h;
  // Comes before the session opens the module, so that in a child the calls made while loading are
  // kept too.
  watch_host(h);
  host::Session session(h, module_path);
  if (host::Result<void> opened = session.open(); !opened) return opened.error();
  // Each step runs only if the one before it succeeded. A failure here is not an error of
  // describe_module: the tags stay empty and the findings are still returned.
  if (session.load() == RESULT_OK && session.message(MODULE_MESSAGE_LOAD_RESOURCES) &&
      session.start()) {
    for (const host::Registration& r : h.registrations()) {
      // Registrations the host refused, and plug-ins of other kinds, are left out.
      if (!r.accepted || r.kind != PLUGIN_KIND_TAG) continue;
      DescribedTag tag;
      tag.id = r.id;
      tag.name = r.name;
      if (r.icon) tag.icon.emplace(r.icon->width, r.icon->height);
      if (const host::Description* d = h.description(r.id)) {
        tag.description = d->name;
        const std::vector<ParameterInfo> in_scenes = described_parameters(*d);
        for (const host::DescriptionElement& e : d->elements) {
          DescribedParameter p{e.id,    e.symbol, std::string(host::description_type_name(e.type)),
                               e.label, e.unit,   std::nullopt};
          // The element a scene's symbol reaches: the first that has it.
          for (const ParameterInfo& s : in_scenes) {
            // Matching the id as well as the symbol matters when two elements share a symbol: only
            // the one listed in in_scenes gets a type, and the other keeps none.
            if (s.symbol == e.symbol && s.id == e.id) p.scene_type = s.type;
          }
          tag.parameters.push_back(std::move(p));
        }
      }
      out.tags.push_back(std::move(tag));
    }
  }
  // A host that has stopped is not taken through the session's end. The findings are read after
  // this, so those raised while ending are included.
  if (!h.stopped()) session.end();
  for (const host::Finding& f : h.findings().all()) out.findings.push_back(f.line());
  out.failed_loads = h.failed_loads().lines();
  return out;
}

std::string scene_value_text(const DescribedParameter& p) {
  // Must come first: the lines below dereference scene_type.
  if (!p.scene_type) return "(not in scene files)";
  if (*p.scene_type == ParameterType::button) return "a button: a \"press_button\" event";
  return std::string(parameter_value_text(*p.scene_type));
}

std::string description_text(const ModuleDescription& d) {
  std::string out;
  // Names, symbols and labels come from the module and its resource files:
  // each is escaped on its own, so that it stays within its line and column.
  for (const DescribedTag& t : d.tags) {
    out += "tag type \"" + printable(t.name) + "\" (plug-in id " + std::to_string(t.id) + ")\n";
    out +=
        "  icon: " +
        (t.icon ? std::to_string(t.icon->first) + " x " + std::to_string(t.icon->second) + " pixels"
                : std::string("none")) +
        "\n";
    if (!t.description) {
      out += "  description: none registered\n";
      continue;
    }
    out += "  description: " + printable(*t.description) + "\n";
    // A copy, because the texts are escaped in place while the description is const.
    std::vector<DescribedParameter> shown = t.parameters;
    // The starting widths are the lengths of the headings "symbol", "type" and "label". Each text
    // is measured after escaping, which can change its width.
    std::size_t symbol_width = 6, type_width = 4, label_width = 5;
    for (DescribedParameter& p : shown) {
      for (std::string* text : {&p.symbol, &p.type, &p.label, &p.unit}) *text = printable(*text);
      symbol_width = std::max(symbol_width, display_width(p.symbol));
      type_width = std::max(type_width, display_width(p.type));
      label_width = std::max(label_width, display_width(p.label));
    }
    // Trailing spaces are cut because the unit may be empty, which would leave the label's padding
    // at the end of the line.
    auto row = [&](std::string id, std::string symbol, std::string type, std::string label,
                   std::string unit) {
      std::string line = "    " + padded(id, 7, Align::right) + "  " +
                         padded(symbol, symbol_width) + "  " + padded(type, type_width) + "  " +
                         padded(label, label_width) + "  " + unit;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line + "\n";
    };
    out += row("id", "symbol", "type", "label", "unit");
    for (const DescribedParameter& p : shown) {
      out += row(std::to_string(p.id), p.symbol, p.type, p.label, p.unit);
    }
    // A description without elements ends after its heading row, with no scene section.
    if (shown.empty()) continue;
    // A label as the host shows it, and the symbol a scene file uses for it.
    out += "  in a scene file (a tag's \"parameters\", \"set_parameter\" and \"press_button\"):\n";
    // Uses the widths measured for the table above, with the label first since that is what a user
    // sees in the host.
    auto scene_row = [&](const std::string& label, const std::string& symbol,
                         std::string_view value) {
      std::string line = "    " + padded(label, label_width) + "  " + padded(symbol, symbol_width) +
                         "  " + std::string(value);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line + "\n";
    };
    out += scene_row("label", "symbol", "value");
    for (const DescribedParameter& p : shown) {
      out += scene_row(p.label, p.symbol, scene_value_text(p));
    }
  }
  return out;
}

}  // namespace tool

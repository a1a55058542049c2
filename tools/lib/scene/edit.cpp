/*
 * Carries out one edit on a scene already built in a host. apply_edit names the edit in the
 * journal, finds its objects and tags by name, and passes the change to the host's scene. Nothing
 * here erases the name tables, so they still hold nodes that earlier edits deleted, and a node an
 * edit acts on is tested for life first. A dead node or a refused move becomes a line in not_done
 * rather than an exception. An advance evaluates the document and then uses go_to_frame to stand
 * at the next frame.
 */
#include "scene/edit.h"

#include <limits>
#include <stdexcept>

#include "abi/host_services.h"
#include "host/scene.h"

namespace tool {
namespace {

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A live object of the scene, or null after saying why not.
HostObject* live_object(const host::Scene& s, const BuiltScene& scene, const std::string& name,
                        EditOutcome& out) {
  // A name the scene never had makes at() throw std::out_of_range; a deleted object is still found
  // here and fails the next test instead.
  HostObject* object = scene.object_named.at(name);
  if (s.alive(object)) return object;
  out.not_done.push_back("object " + in_quotes(name) + " was deleted with its parent");
  return nullptr;
}

HostNode* live_tag(const host::Scene& s, const BuiltScene& scene, const std::string& name,
                   EditOutcome& out) {
  HostNode* tag = scene.tag_named.at(name);
  if (s.alive(tag)) return tag;
  out.not_done.push_back("tag " + in_quotes(name) + " was deleted with its object");
  return nullptr;
}

void advance(host::Host& h, BuiltScene& scene, EditOutcome& out) {
  // The evaluation runs before stopped() is read, so a stop during the pass counts as not
  // completed.
  const bool completed = h.scene().evaluate(scene.document).completed() && !h.stopped();
  // Called for an incomplete pass too, and while scene.frame is still the frame just evaluated.
  if (scene.after_pass) scene.after_pass(scene.frame, completed);
  // The host is asked again because the callback may have stopped it after a completed pass.
  if (!completed || h.stopped()) {
    out.stopped = true;
    return;
  }
  // With last_frame 10, an advance from 9 goes to 10, and one from 10 evaluates and stays, leaving
  // went_to empty. The second test keeps frame + 1 from overflowing.
  if ((scene.last_frame && scene.frame >= *scene.last_frame) ||
      scene.frame == std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  const std::int32_t next = scene.frame + 1;
  out.went_to.emplace(next, go_to_frame(h, scene, next));
}

}  // namespace

std::int32_t go_to_frame(host::Host& h, BuiltScene& scene, std::int32_t frame) {
  host::Scene& s = h.scene();
  scene.frame = frame;
  const std::int32_t read = s.set_frame(scene.document, frame).frame_read;
  // set_frame makes the current frame exactly `frame`.
  const double at = frame;
  // The list keeps objects deleted since the scene was built, hence the test for life before the
  // animation is asked for. An object without an animation keeps its matrix.
  for (HostObject* object : scene.animated) {
    if (!s.alive(object)) continue;
    if (const host::Animation* a = s.animation(object)) s.set_local_matrix(object, a->local_at(at));
  }
  return read;
}

std::string edit_name(const host::Host& h, const BuiltScene& scene, const Edit& e) {
  // A parameter by the label its tag's description gives it, else its symbol.
  auto parameter = [&]() -> std::string {
    const auto tag = scene.tag_named.find(e.tag);
    // A missing tag gives the end of plugin_of, so the next test covers both an unknown tag and a
    // tag without a plug-in. Any failed step leads to the symbol.
    const auto plugin =
        tag == scene.tag_named.end() ? scene.plugin_of.end() : scene.plugin_of.find(tag->second);
    const host::Description* d =
        plugin == scene.plugin_of.end() ? nullptr : h.description(plugin->second);
    const host::DescriptionElement* element = d ? d->find(e.parameter.id) : nullptr;
    return element && !element->label.empty() ? element->label : e.parameter.symbol;
  };
  switch (e.kind) {
    case EditKind::advance:
      return "advance from frame " + std::to_string(scene.frame);
    case EditKind::link:
      return "link " + parameter();
    case EditKind::set_parameter:
      return "set " + parameter();
    case EditKind::press_button:
      return "press " + parameter();
    case EditKind::reparent:
      return "re-parent " + in_quotes(e.object);
    case EditKind::move_tag:
      return "move tag " + in_quotes(e.tag);
    case EditKind::delete_object:
      return "delete object " + in_quotes(e.object);
  }
  return std::string(edit_info(e.kind).name);
}

EditOutcome apply_edit(host::Host& h, BuiltScene& scene, const Edit& e) {
  EditOutcome out;
  host::Scene& s = h.scene();
  // What the edit changes, and what the module changes within it, names it
  // in the journal.
  const host::NamedEdit named(s.journal(), [&] { return edit_name(h, scene, e); });
  switch (e.kind) {
    case EditKind::advance:
      advance(h, scene, out);
      return out;
    case EditKind::link:
    case EditKind::set_parameter:
      if (HostNode* tag = live_tag(s, scene, e.tag, out)) {
        const ParameterValue& p = e.parameter;
        HostNode* link = nullptr;
        // The link stays null when the value names no target, which clears a link parameter; the
        // other types ignore it.
        if (p.link) {
          link = p.link_to_tag ? scene.tag_named.at(*p.link) : scene.object_named.at(*p.link);
        }
        set_parameter(s.edit_parameter(tag, p.id), p, link);
      }
      return out;
    case EditKind::press_button:
      if (HostNode* tag = live_tag(s, scene, e.tag, out)) {
        // An empty result means the run stopped. The number a finished press returns is dropped.
        out.stopped = !press_tag_button(h, tag, PluginId{scene.plugin_of.at(tag)},
                                        ParameterId{e.parameter.id});
      }
      return out;
    case EditKind::reparent: {
      HostObject* object = live_object(s, scene, e.object, out);
      // Both names are looked up before either is judged, so two dead objects give two reasons.
      HostObject* parent = e.parent ? live_object(s, scene, *e.parent, out) : nullptr;
      // A null parent alone is no failure: it means the top level unless the edit named a parent.
      if (!object || (e.parent && !parent)) return out;
      // The scene refuses a move by throwing, for instance one into the object's own subtree; the
      // message becomes the reason and the run goes on.
      try {
        s.user_move(object, parent);
      } catch (const std::invalid_argument& error) {
        out.not_done.emplace_back(error.what());
      }
      return out;
    }
    case EditKind::move_tag: {
      HostNode* tag = live_tag(s, scene, e.tag, out);
      // The new carrier is looked up just when the tag lives, so a dead tag gives a single reason.
      HostObject* object = tag ? live_object(s, scene, e.object, out) : nullptr;
      if (!object) return out;
      // Read before the move, since afterwards the scene would give the new carrier.
      out.moved_from = s.tag_object(tag);
      s.move_tag(tag, object);
      return out;
    }
    case EditKind::delete_object:
      if (HostObject* object = live_object(s, scene, e.object, out)) s.delete_node(object);
      return out;
  }
  return out;
}

void set_parameter(host::Container& c, const ParameterValue& p, HostNode* link) {
  switch (p.type) {
    case ParameterType::link:
      c.set_link(p.id, link);
      break;
    case ParameterType::integer:
      c.set_int(p.id, p.integer);
      break;
    case ParameterType::real:
      // The file's double is narrowed to float, so 0.1 is stored as the nearest float.
      c.set_real(p.id, static_cast<float>(p.real));
      break;
    case ParameterType::vector:
    case ParameterType::angles:
      // Angles are in radians here; the degrees the file wrote stay in `numbers`.
      c.set_vector(p.id, p.vector);
      break;
    case ParameterType::button:
      break;
  }
}

std::optional<std::int32_t> press_tag_button(host::Host& h, HostNode* tag, PluginId plugin,
                                             ParameterId button_id) {
  const std::int32_t id = button_id.value;
  const host::Description* d = h.description(plugin.value);
  const host::DescriptionElement* button = d ? d->find(id) : nullptr;
  if (button && button->type == host::DescriptionType::button) {
    return h.scene().press_button(tag, id);
  }
  // The scope has to outlive the message, which reads the id through it.
  const host::DescIdScope descid(h, {id});
  return h.scene().message_tag(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
}

}  // namespace tool

#include "run/runner.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/module.h"
#include "host/scene.h"
#include "profile/tag_invariants.h"
#include "run/progress.h"
#include "run/quiet_settings.h"

namespace tool {
namespace {

std::optional<ParameterType> parameter_type(const host::DescriptionElement& e) {
  switch (e.type) {
    case host::DescriptionType::link:
      return ParameterType::link;
    case host::DescriptionType::long_integer:
    case host::DescriptionType::boolean:
      return ParameterType::integer;
    case host::DescriptionType::real:
      return ParameterType::real;
    case host::DescriptionType::vector:
      return e.unit == "DEGREE" ? ParameterType::angles : ParameterType::vector;
    case host::DescriptionType::button:
      return ParameterType::button;
    default:
      return std::nullopt;
  }
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The labels of the described parameters, by symbol.
ParameterLabels parameter_labels(const host::Host& h, const ModuleVocabulary& module) {
  ParameterLabels labels;
  for (const auto& [type, id] : module.tag_ids) {
    if (const host::Description* d = h.description(id)) {
      for (const host::DescriptionElement& e : d->elements) labels.try_emplace(e.symbol, e.label);
    }
  }
  return labels;
}

// One scene played in one document, step by step.
class Player {
 public:
  Player(host::Host& h, const SceneDescription& plan, const ModuleVocabulary& module,
         FrameRange recorded, bool keep_trace, TagInvariants* invariants, RunResult& result)
      : h_(h),
        scene_(h.scene()),
        spec_(plan),
        module_(module),
        vocabulary_(module.scene),
        recorded_(recorded),
        keep_trace_(keep_trace),
        result_(result),
        invariants_(invariants) {
    result_.record.scene = plan.file;
    result_.record.fps = plan.fps;
    for (const ObjectDescription& o : plan.objects) result_.record.object_names.push_back(o.name);
  }

  // The document, its objects and tags. False when the run stopped.
  bool build() {
    std::optional<BuiltScene> built = build_scene(h_, spec_, module_);
    if (!built) return false;
    built_ = std::move(*built);
    for (std::size_t i = 0; i < spec_.objects.size(); ++i) {
      object_index_[built_.objects[i]] = i;
    }
    slot_.assign(spec_.objects.size(), no_slot);
    for (std::size_t i = 0; i < spec_.tags.size(); ++i) {
      tag_names_[built_.tags[i]] = spec_.tags[i].name;
    }
    return true;
  }

  // Every frame from the scene's first to the last recorded one. False when
  // the run stopped.
  bool play(bool show_progress) {
    const std::int32_t first = spec_.frames.first;
    std::optional<Progress> progress;
    if (show_progress) progress.emplace("frames", std::int64_t{recorded_.last} - first + 1);
    auto event = spec_.events.begin();
    built_.last_frame = recorded_.last;
    built_.after_pass = [&](std::int32_t frame, bool completed) {
      if (!h_.stopped()) check_hierarchy(h_, built_.document);
      end_step(frame);
      if (!completed) return;
      if (frame >= recorded_.first) record_frame(frame);
      mark_findings();
      if (progress) progress->update(std::int64_t{frame} - first + 1);
    };
    mark_findings();
    note_if_inexact(first, go_to_frame(h_, built_, first));
    const Edit pass;  // an advance
    // A 64-bit count, so a last frame of INT32_MAX ends the loop.
    for (std::int64_t count = first; count <= recorded_.last; ++count) {
      const auto frame = static_cast<std::int32_t>(count);
      frame_now_ = frame;
      bool edited = false;
      for (; event != spec_.events.end() && event->frame <= frame; ++event) {
        if (event->frame != frame) continue;
        if (!apply(*event)) return false;
        edited = true;
      }
      // Once after the frame's edits, once after its pass: a walk of the
      // whole hierarchy after each edit would cost the scene's size per edit.
      if (edited) check_hierarchy(h_, built_.document);
      begin_step();
      const EditOutcome passed = apply_edit(h_, built_, pass);
      if (passed.stopped) return false;
      if (passed.went_to) note_if_inexact(passed.went_to->first, passed.went_to->second);
    }
    return true;
  }

  // Gives each of the host's findings not marked yet the frame being
  // played (none before the first), so the report can show it there.
  void mark_findings() {
    while (result_.finding_frames.size() < h_.findings().all().size())
      result_.finding_frames.push_back(frame_now_);
  }

 private:
  struct ObjectState {
    std::optional<std::string> parent;
    Matrix world{};
  };

  ObjectState state_of(HostObject* object) const {
    ObjectState state;
    if (HostObject* parent = scene_.parent(object)) state.parent = scene_.name(parent);
    state.world = scene_.world_matrix(object);
    return state;
  }

  // Runs one step and records what it changed. `user_moved` names the
  // object a user's move is about; every other change is the evaluation's.
  template <typename F>
  bool step(std::int32_t frame, const std::string* user_moved, F&& f) {
    begin_step();
    const bool completed = f();
    end_step(frame, user_moved);
    return completed && !h_.stopped();
  }

  // A step starts from an empty journal: what came before it (building
  // the scene, the frame's animation, edits outside steps) is not its own.
  void begin_step() { scene_.journal().clear(); }

  // What the journal says the step did to one object of the scene.
  struct Seen {
    std::size_t index = 0;                // in the scene order
    const host::Change* first = nullptr;  // its first change in the step
    bool pose = false;                    // the module put back a pose
    std::size_t pose_call = 0;            // ... in this call into the module
    std::size_t first_move_call = 0;      // the module's first call that moved it; 0: none
    bool in_move = false;                 // moved since the last world-matrix write
    Matrix moved_from{};                  // the world matrix before that move
    // Only moved with an ancestor: no change of its own, so nothing to record.
    bool only_world = true;
  };
  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);

  // Checks the step's calls into the module, then records what it changed:
  // each object's deletion, its change of parent and the pose it was put
  // into, told apart by what changed and by which call. A world-matrix write
  // of the module that gives back the matrix the object had before its move
  // belongs to the move; any other is a pose. A pose put back in the call
  // that moves the object, or in an earlier one, is the move's start.
  void end_step(std::int32_t frame, const std::string* user_moved = nullptr) {
    if (invariants_) invariants_->check();
    host::Journal& journal = scene_.journal();
    parameters_written_.clear();
    std::vector<Seen>& seen = seen_;
    seen.clear();
    for (const host::Change& c : journal.changes()) {
      const bool by_module = c.cause.kind == host::CauseKind::module;
      if (c.kind == host::ChangeKind::parameter) {
        if (by_module) parameters_written_.insert(c.node);
        continue;
      }
      if (c.kind == host::ChangeKind::life_begun) continue;
      auto index = object_index_.find(c.node);
      if (index == object_index_.end()) continue;
      std::size_t& at = slot_[index->second];
      if (at == no_slot) {
        at = seen.size();
        seen.push_back({index->second, &c});
      }
      Seen& s = seen[at];
      if (c.kind != host::ChangeKind::world) s.only_world = false;
      if (c.kind == host::ChangeKind::parent) {
        if (!s.in_move) {
          s.in_move = true;
          s.moved_from = c.world_before;
        }
        if (by_module && !s.first_move_call) s.first_move_call = c.cause.call;
      } else if (c.kind == host::ChangeKind::placement && by_module &&
                 std::string_view(c.cause.service) == entry::object_set_world_matrix::name) {
        const bool kept = s.in_move && same_bits(c.world_after, s.moved_from);
        if (!kept && !s.pose) {
          s.pose = true;
          s.pose_call = c.cause.call;
        }
        s.in_move = false;
      }
    }
    for (const Seen& s : seen) slot_[s.index] = no_slot;
    // An object that only moved with an ancestor kept its parent and was
    // put into no pose: it has no event.
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const Seen& s) { return s.only_world; }),
               seen.end());
    if (frame >= recorded_.first) record_changes(frame, user_moved, seen);
    journal.clear();
    if (!keep_trace_) h_.trace().clear();
  }

  void record_changes(std::int32_t frame, const std::string* user_moved, std::vector<Seen>& seen) {
    // Scene order, as the record lists objects.
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.index < b.index; });
    for (const Seen& s : seen) {
      const std::string& name = spec_.objects[s.index].name;
      HostObject* object = built_.objects[s.index];
      if (!scene_.alive(object)) {
        RunEvent e;
        e.type = RunEventType::object_deleted;
        e.frame = frame;
        e.object = name;
        e.before = s.first->world_before;
        result_.record.events.push_back(std::move(e));
        continue;
      }
      std::optional<std::string> parent_before;
      if (s.first->parent_before) parent_before = scene_.name(s.first->parent_before);
      const ObjectState after = state_of(object);
      const bool changed = parent_before != after.parent;
      const bool pose_before_move = s.pose && s.first_move_call && s.pose_call <= s.first_move_call;
      if (s.pose && (pose_before_move || !changed)) pose_applied(frame, name, after);
      if (changed) {
        RunEvent e;
        e.type = RunEventType::parent_changed;
        e.frame = frame;
        e.object = name;
        e.old_parent = parent_before;
        e.new_parent = after.parent;
        e.source =
            user_moved && *user_moved == name ? ChangeSource::user : ChangeSource::evaluation;
        e.before = s.first->world_before;
        if (pose_before_move) {
          if (auto pose = stored_pose(name)) e.before = *pose;
        }
        e.after = after.world;
        result_.record.events.push_back(std::move(e));
      }
      if (s.pose && !pose_before_move && changed) pose_applied(frame, name, after);
    }
  }

  // The first of the object's tags that the scene made, or null.
  HostNode* scene_tag_on(const std::string& object) const {
    for (HostNode* tag : scene_.tags(built_.object_named.at(object))) {
      if (tag_names_.count(tag)) return tag;
    }
    return nullptr;
  }

  const ParameterInfo* parameter(std::string_view symbol) const {
    for (const ParameterInfo& p : vocabulary_.parameters) {
      if (p.symbol == symbol) return &p;
    }
    return nullptr;
  }

  Vector stored_vector(const HostNode* tag, std::string_view symbol) const {
    const ParameterInfo* p = parameter(symbol);
    if (!p) return {};
    return scene_.parameters(tag).get_vector(p->id).value_or(Vector{});
  }

  std::optional<Matrix> stored_pose(const std::string& object) const {
    const HostNode* tag = scene_tag_on(object);
    if (!tag) return std::nullopt;
    return profile::pose_placement({stored_vector(tag, profile::symbol::position),
                                    stored_vector(tag, profile::symbol::rotation)});
  }

  void pose_applied(std::int32_t frame, const std::string& object, const ObjectState& state) {
    RunEvent e;
    e.type = RunEventType::pose_applied;
    e.frame = frame;
    e.object = object;
    if (HostNode* tag = scene_tag_on(object)) e.tag = tag_names_.at(tag);
    e.after = state.world;
    result_.record.events.push_back(std::move(e));
  }

  // One note for the run, on its first frame that the document's time
  // cannot carry, with the count of such frames once there are more.
  void note_if_inexact(std::int32_t frame, std::int32_t read) {
    if (read == frame) return;
    if (++inexact_frames_ == 1) {
      inexact_note_ = result_.notes.size();
      inexact_text_ = "frame " + std::to_string(frame) +
                      " cannot be carried exactly by the document's time (two 32-bit floats); "
                      "the module reads frame " +
                      std::to_string(read);
      result_.notes.push_back(inexact_text_);
      return;
    }
    result_.notes[inexact_note_] =
        inexact_text_ + " (" + std::to_string(inexact_frames_) + " frames of this run cannot)";
  }

  void note(const Edit& e, const std::string& why) {
    result_.notes.push_back("frame " + std::to_string(e.frame) + ": " +
                            std::string(edit_info(e.kind).event) + " (" + spec_.file + ":" +
                            std::to_string(e.line) + ") did not happen: " + why);
  }

  // Applies an event of the scene and notes why it did not happen. False
  // when the run stopped.
  bool apply(const Edit& e) {
    EditOutcome out;
    auto edit = [&] {
      out = apply_edit(h_, built_, e);
      for (const std::string& why : out.not_done) note(e, why);
      return !out.stopped;
    };
    const bool recorded = e.frame >= recorded_.first;
    switch (e.kind) {
      case EditKind::advance:
        return true;  // the frame loop's own; a scene file holds none
      case EditKind::link:
      case EditKind::set_parameter:
        edit();
        if (out.not_done.empty() && recorded) parameter_changed(e, built_.tag_named.at(e.tag));
        return true;
      case EditKind::press_button: {
        const bool completed = step(e.frame, nullptr, edit);
        HostNode* tag = built_.tag_named.at(e.tag);
        if (completed && out.not_done.empty() && parameters_written_.count(tag) && recorded) {
          captured(e, tag);
        }
        return completed;
      }
      case EditKind::reparent:
        return step(e.frame, &e.object, edit);
      case EditKind::delete_object:
        return step(e.frame, nullptr, edit);
      case EditKind::move_tag:
        edit();
        if (out.moved_from && recorded) {
          HostNode* tag = built_.tag_named.at(e.tag);
          RunEvent m = scene_event(RunEventType::tag_moved, e.frame, tag);
          m.from_object = scene_.name(out.moved_from);
          result_.record.events.push_back(std::move(m));
        }
        return true;
    }
    return true;
  }

  // An event about `tag`, placed at its carrier.
  RunEvent scene_event(RunEventType type, std::int32_t frame, HostNode* tag) {
    RunEvent e;
    e.type = type;
    e.frame = frame;
    e.tag = tag_names_.at(tag);
    HostObject* carrier = scene_.tag_object(tag);
    e.object = scene_.name(carrier);
    e.after = scene_.world_matrix(carrier);
    return e;
  }

  void parameter_changed(const Edit& e, HostNode* tag) {
    const ParameterValue& p = e.parameter;
    const bool link = p.type == ParameterType::link;
    RunEvent c = scene_event(link ? RunEventType::link_changed : RunEventType::parameter_changed,
                             e.frame, tag);
    c.parameter = p.symbol;
    switch (p.type) {
      case ParameterType::link:
        c.value = p.link ? *p.link : "none";
        break;
      case ParameterType::integer:
        c.value = std::to_string(p.integer);
        break;
      case ParameterType::real:
        c.value = number_text(static_cast<float>(p.real));
        break;
      case ParameterType::vector:
      case ParameterType::angles:
        c.value = "(" + number_text(p.vector.x) + ", " + number_text(p.vector.y) + ", " +
                  number_text(p.vector.z) + ")";
        break;
      case ParameterType::button:
        break;
    }
    result_.record.events.push_back(std::move(c));
  }

  void captured(const Edit& e, HostNode* tag) {
    RunEvent c;
    c.type = RunEventType::pose_captured;
    c.frame = e.frame;
    c.object = scene_.name(scene_.tag_object(tag));
    c.tag = e.tag;
    c.position = stored_vector(tag, profile::symbol::position);
    c.rotation = stored_vector(tag, profile::symbol::rotation);
    result_.record.events.push_back(std::move(c));
  }

  // The place in the record of an object's name: a scene object's own,
  // another's (none the scene made) as the record keeps it.
  std::uint32_t place_of(const HostObject* object) {
    if (auto it = object_index_.find(object); it != object_index_.end()) {
      if (scene_.name(object) == spec_.objects[it->second].name)
        return static_cast<std::uint32_t>(it->second);
    }
    const std::string& name = scene_.name(object);
    auto [at, added] = other_places_.try_emplace(name, 0);
    if (added) at->second = result_.record.place_of(name);
    return at->second;
  }

  void record_frame(std::int32_t frame) {
    FrameRecord f;
    f.frame = frame;
    f.objects.reserve(built_.objects.size());
    for (std::size_t i = 0; i < built_.objects.size(); ++i) {
      HostObject* object = built_.objects[i];
      if (!scene_.alive(object)) continue;
      const HostObject* parent = scene_.parent(object);
      f.objects.push_back({static_cast<std::uint32_t>(i), parent ? place_of(parent) : UINT32_MAX,
                           scene_.world_matrix(object)});
    }
    // Exactly as long as it must be: ten frames of a million objects.
    f.objects.shrink_to_fit();
    result_.record.frames.push_back(std::move(f));
  }

  host::Host& h_;
  host::Scene& scene_;
  const SceneDescription& spec_;
  const ModuleVocabulary& module_;
  const SceneVocabulary& vocabulary_;
  FrameRange recorded_;
  bool keep_trace_;
  RunResult& result_;
  TagInvariants* invariants_;  // none: the module's tag is not the profile's
  // The nodes whose parameters the module set in the last step.
  std::unordered_set<const HostNode*> parameters_written_;
  std::optional<std::int32_t> frame_now_;
  std::int64_t inexact_frames_ = 0;
  std::size_t inexact_note_ = 0;
  std::string inexact_text_;
  BuiltScene built_;
  std::unordered_map<const HostNode*, std::size_t> object_index_;  // into the scene order
  // end_step's buffers: what the step did to each object it changed, and
  // where in `seen_` each object of the scene order is (no_slot: not yet).
  std::vector<Seen> seen_;
  std::vector<std::size_t> slot_;
  std::map<const HostNode*, std::string> tag_names_;
  std::unordered_map<std::string, std::uint32_t> other_places_;  // names no scene object has
};

// What the run leaves beside its frames and events: the actions, the
// console, the notes, the findings and failed loads, the trace, how it
// ended and its exit status.
void fill_log(host::Host& h, const std::string& module_path, const RunSettings& settings,
              RunResult& result) {
  RunLog& log = result.record.log;
  log.module = module_path;
  log.actions = result.actions;
  log.console = h.console();
  log.notes = result.notes;
  for (const host::Finding& f : h.findings().all()) log.findings.push_back(f.line());
  log.finding_frames = result.finding_frames;
  log.failed_loads = h.failed_loads().lines();
  log.outcome = result.ending == RunEnding::refused   ? RunOutcome::refused
                : result.ending == RunEnding::stopped ? RunOutcome::stopped
                                                      : RunOutcome::played;
  if (log.outcome != RunOutcome::played) log.error = result.error;
  if (settings.frames) log.recorded = {{settings.frames->first, settings.frames->last}};
  log.traced = settings.keep_trace;
  if (settings.keep_trace) {
    // The frame markers only structure the record.
    for (const host::TraceCall& call : h.trace().calls()) {
      if (call.kind != host::TraceCall::Kind::frame) log.trace.push_back(call.text());
    }
  }
  log.exit_status = log.findings.empty() && log.outcome == RunOutcome::played ? 0 : 1;
}

}  // namespace

std::optional<BuiltScene> build_scene(host::Host& h, const SceneDescription& scene,
                                      const ModuleVocabulary& module) {
  host::Scene& s = h.scene();
  const host::NamedEdit named(s.journal(), [] { return "build the scene"; });
  BuiltScene built;
  built.document = s.new_document();
  s.set_frame_rate(built.document, scene.fps);
  built.objects.assign(scene.objects.size(), nullptr);
  NameTable<HostObject*>& by_name = built.object_named;
  by_name.reserve(scene.objects.size());
  built.tag_named.reserve(scene.tags.size());
  built.plugin_of.reserve(scene.tags.size());
  for (std::size_t i : scene.parents_first()) {
    const ObjectDescription& o = scene.objects[i];
    HostObject* parent = o.parent ? by_name.at(*o.parent) : nullptr;
    HostObject* object = s.new_object(built.document, o.name, parent);
    by_name.try_emplace(o.name, object);
    built.objects[i] = object;
    if (o.animated()) {
      s.set_animation(object, o.animation);
    } else {
      const host::Animation& a = o.animation;
      s.set_local_matrix(object, host::placement(a.position, a.rotation, a.scale));
    }
  }
  for (std::size_t i = 0; i < scene.objects.size(); ++i) {
    if (scene.objects[i].animated()) built.animated.push_back(built.objects[i]);
  }
  for (const TagDescription& t : scene.tags) {
    const std::int32_t plugin = module.tag_ids.at(t.type);
    HostNode* tag = s.new_tag(by_name.at(t.object), plugin);
    if (!tag) return std::nullopt;
    built.tags.push_back(tag);
    built.tag_named[t.name] = tag;
    built.plugin_of[tag] = plugin;
  }
  // Once every tag is there: a link may name a tag further down.
  for (std::size_t i = 0; i < scene.tags.size(); ++i) {
    for (const ParameterValue& p : scene.tags[i].parameters) {
      HostNode* link = nullptr;
      if (p.link) link = p.link_to_tag ? built.tag_named.at(*p.link) : by_name.at(*p.link);
      set_parameter(s.edit_parameter(built.tags[i], p.id), p, link);
    }
  }
  if (h.stopped()) return std::nullopt;
  return built;
}

ModuleVocabulary module_vocabulary(const host::Host& h) {
  ModuleVocabulary v;
  for (const host::Registration& r : h.registrations()) {
    if (!r.accepted || r.kind != PLUGIN_KIND_TAG) continue;
    v.scene.tag_types.push_back(r.name);
    v.tag_ids[r.name] = r.id;
    const host::Description* d = h.description(r.id);
    if (!d) continue;
    v.described = true;
    for (const ParameterInfo& p : described_parameters(*d)) {
      auto same = [&](const ParameterInfo& known) { return known.symbol == p.symbol; };
      if (std::none_of(v.scene.parameters.begin(), v.scene.parameters.end(), same)) {
        v.scene.parameters.push_back(p);
      }
    }
  }
  return v;
}

std::optional<SceneVocabulary> folder_vocabulary(const std::string& folder,
                                                 const std::string& description,
                                                 const std::string& tag_type) {
  const auto d = host::ResourceDirectory(folder, {}).load_description(description);
  if (!d) return std::nullopt;
  return SceneVocabulary{{tag_type}, described_parameters(*d)};
}

std::vector<ParameterInfo> described_parameters(const host::Description& d) {
  std::vector<ParameterInfo> out;
  for (const host::DescriptionElement& e : d.elements) {
    const std::optional<ParameterType> type = parameter_type(e);
    auto same = [&](const ParameterInfo& p) { return p.symbol == e.symbol; };
    if (type && std::none_of(out.begin(), out.end(), same)) out.push_back({e.symbol, e.id, *type});
  }
  return out;
}

std::optional<std::string> recorded_object_frames_error(std::size_t objects,
                                                        const FrameRange& frames) {
  const std::int64_t count = std::int64_t{frames.last} - frames.first + 1;
  const std::int64_t product = static_cast<std::int64_t>(objects) * count;
  if (product <= max_recorded_object_frames) return std::nullopt;
  return "recording " + std::to_string(objects) + " objects in " + std::to_string(count) +
         (count == 1 ? " frame is " : " frames is ") + std::to_string(product) +
         " object-frames; a run keeps at most " + std::to_string(max_recorded_object_frames) +
         " (--frames A:B records fewer)";
}

RunResult run_scene(host::Host& h, const std::string& module_path, std::string_view scene_text,
                    std::string_view scene_name, const RunSettings& settings) {
  RunResult result;
  result.record.scene = std::string(scene_name);
  // The record is read from the host's journal. Without --trace no call is
  // kept; a listener of a running trace still sees every call.
  if (settings.keep_trace) {
    h.trace().start();
  } else if (h.trace().running()) {
    h.trace().start_only<>();
  }
  host::Session session(h, module_path);
  if (host::Result<void> opened = session.open(); !opened) {
    result.error = opened.error().text();
    result.ending = RunEnding::no_module;
    return result;
  }
  auto send = [&](std::string name, auto action) {
    result.actions.push_back({std::move(name), action()});
    return result.actions.back().result;
  };
  auto finish = [&](RunEnding ending, std::string error) {
    send("end", [&] { return session.end(); });
    if (h.stopped() && ending != RunEnding::stopped) {
      ending = RunEnding::stopped;
      error = h.stop_message();
    }
    result.ending = ending;
    result.error = std::move(error);
    fill_log(h, module_path, settings, result);
    if (!settings.keep_trace) h.trace().clear();
    return std::move(result);
  };

  const std::optional<std::int32_t> loaded = send("load", [&] { return session.load(); });
  if (!loaded) return finish(RunEnding::stopped, h.stop_message());
  if (*loaded != RESULT_OK) return finish(RunEnding::refused, "the module refused the load");
  if (!send("message 1", [&] { return session.message(MODULE_MESSAGE_LOAD_RESOURCES); })) {
    return finish(RunEnding::stopped, h.stop_message());
  }
  const std::optional<std::int32_t> started = send("start", [&] { return session.start(); });
  if (!started) return finish(RunEnding::stopped, h.stop_message());
  if (*started == 0) return finish(RunEnding::refused, "the module's start failed");
  if (!settings.keep_trace) h.trace().clear();

  const ModuleVocabulary module = module_vocabulary(h);
  const Result<SceneDescription> parsed = parse_scene(scene_text, scene_name, module.scene);
  if (!parsed) {
    if (module.tag_ids.empty()) {
      return finish(RunEnding::refused, "the module registered no tag type");
    }
    return finish(RunEnding::bad_scene, parsed.error().text());
  }
  const SceneDescription& plan = *parsed;
  for (const TagDescription& t : plan.tags) {
    if (!module.tag_ids.count(t.type)) {
      return finish(RunEnding::refused, "the module registered no tag type " + in_quotes(t.type));
    }
  }

  const FrameRange recorded = settings.frames.value_or(plan.frames);
  if (recorded.first < plan.frames.first || recorded.last > plan.frames.last) {
    return finish(RunEnding::bad_frames, "--frames " + frame_range_text(recorded) +
                                             " lies outside the scene's frames " +
                                             frame_range_text(plan.frames));
  }
  if (std::optional<std::string> too_many =
          recorded_object_frames_error(plan.objects.size(), recorded)) {
    return finish(RunEnding::bad_frames, *too_many);
  }
  bool played = false;
  {
    // The tag's invariants hold for the tag type of the profile only.
    std::optional<TagInvariants> invariants;
    if (profile::applies(module)) invariants.emplace(h, pose_parameters(module.scene));
    // The record reads what changed and its cause, never the edits' names.
    h.scene().journal().keep_names(false);
    Player player(h, plan, module, recorded, settings.keep_trace,
                  invariants ? &*invariants : nullptr, result);
    played = player.build() && player.play(settings.show_progress);
    player.mark_findings();
  }
  if (!played) return finish(RunEnding::stopped, h.stop_message());
  for (std::string& note :
       quiet_notes(plan, recorded, result.record, result.notes, parameter_labels(h, module)))
    result.notes.push_back(std::move(note));
  return finish(RunEnding::played, "");
}

}  // namespace tool

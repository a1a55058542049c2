/*
 * Drives one simulated host through a scene and turns what happened into a RunResult. run_scene
 * starts the module, reads which tags and parameters it offers, parses the scene against them and
 * hands the plan to a Player, which builds the document and plays it frame by frame. Player
 * brackets each object edit that can move things, and each evaluation, in a step: a watcher keeps
 * the state of objects just before they change, and afterwards that state is compared with the
 * scene and with the host's trace to make events. Load, message, start, build, play and end must
 * run in that order.
 */
#include "runner.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/module.h"
#include "host/scene.h"
#include "profile/tag_invariants.h"
#include "progress.h"
#include "quiet_settings.h"

namespace tool {
namespace {

// Gives the scene-side type of a description element, or nothing for a kind a scene cannot set,
// which makes described_parameters drop it. A boolean shares the integer type, and a vector counts
// as angles when its unit is exactly "DEGREE".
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
  // The map runs in order of type name and try_emplace keeps what is there, so when two types
  // describe the same symbol, the label of the type that sorts first stays.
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
  // The plan, the module vocabulary and the result are held by reference, so they must outlive the
  // Player. Events and frames are appended straight into the caller's result, so a run that stops
  // half way still leaves what it recorded.
  Player(host::Host& h, const SceneSpec& plan, const ModuleVocabulary& module, FrameRange recorded,
         bool keep_trace, RunResult& result)
      : h_(h),
        scene_(h.scene()),
        spec_(plan),
        module_(module),
        vocabulary_(module.scene),
        recorded_(recorded),
        keep_trace_(keep_trace),
        result_(result) {
    result_.record.scene = plan.file;
    result_.record.fps = plan.fps;
    for (const ObjectSpec& o : plan.objects) result_.record.object_names.push_back(o.name);
  }

  // The document, its objects and tags. False when the run stopped.
  bool build() {
    // build_scene returns objects and tags in the order of the scene's lists, so index i below
    // means the same object in spec_.objects, in_order_ and kept_in_step_. The lookup tables go
    // both ways: by name for events, by handle for trace calls and the watcher.
    std::optional<BuiltScene> built = build_scene(h_, spec_, module_);
    if (!built) return false;
    doc_ = built->document;
    in_order_ = built->objects;
    for (std::size_t i = 0; i < spec_.objects.size(); ++i) {
      const std::string& name = spec_.objects[i].name;
      objects_[name] = built->objects[i];
      object_names_[built->objects[i]] = name;
      object_index_[built->objects[i]] = i;
    }
    // Zero stands for "not kept in a step yet": step() raises the counter before it runs anything,
    // so the first step is number 1.
    kept_in_step_.assign(spec_.objects.size(), 0);
    for (std::size_t i = 0; i < spec_.tags.size(); ++i) {
      tags_[spec_.tags[i].name] = built->tags[i];
      tag_names_[built->tags[i]] = spec_.tags[i].name;
    }
    return true;
  }

  // Every frame from the scene's first to the last recorded one. False when
  // the run stopped.
  bool play(bool show_progress) {
    // Play begins at the scene's first frame even when recording begins later. With scene frames 0
    // to 100 and recorded frames 50 to 60, the loop plays 0 to 60, 61 frames of progress, and
    // records the last 11.
    const std::int32_t first = spec_.frames.first;
    std::optional<Progress> progress;
    if (show_progress) progress.emplace("frames", std::int64_t{recorded_.last} - first + 1);
    auto event = spec_.events.begin();
    // Registered after build, so creating the scene is not watched. Its destructor takes it off
    // the host again on every way out of this function, the early returns included.
    const Watcher watcher(*this);
    // frame_now_ is still empty here, so findings from the start-up and the build get an entry
    // without a frame.
    mark_findings();
    // A 64-bit count, so a last frame of INT32_MAX ends the loop.
    for (std::int64_t count = first; count <= recorded_.last; ++count) {
      const auto frame = static_cast<std::int32_t>(count);
      frame_now_ = frame;
      note_if_inexact(frame, scene_.set_frame(doc_, frame).frame_read);
      // Runs outside a step, so keep() ignores these writes and the frame's ordinary animation is
      // not mistaken for a change made by an event or the module.
      animate();
      bool edited = false;
      // One forward pass over the events, which relies on their being in ascending frame order. An
      // event before the scene's first frame is passed over: with a scene from frame 10, an event
      // at frame 5 is skipped when frame 10 plays.
      for (; event != spec_.events.end() && event->frame <= frame; ++event) {
        if (event->frame != frame) continue;
        if (!apply(*event)) return false;
        edited = true;
      }
      // Once after the frame's edits, once after its pass: a walk of the
      // whole hierarchy after each edit would cost the scene's size per edit.
      if (edited) check_hierarchy(h_, doc_);
      const bool evaluated = step(frame, nullptr, [&] {
        // The outcome is taken before the hierarchy check, and the check is left out once the host
        // has stopped.
        const bool completed = scene_.evaluate(doc_).completed();
        if (!h_.stopped()) check_hierarchy(h_, doc_);
        return completed;
      });
      if (!evaluated) return false;
      // Taken after the pass, so a frame's record holds the placements the module left, not those
      // the events left.
      if (frame >= recorded_.first) record_frame(frame);
      mark_findings();
      if (progress) progress->update(std::int64_t{frame} - first + 1);
    }
    return true;
  }

  // Gives each of the host's findings not marked yet the frame being
  // played (none before the first), so the report can show it there.
  void mark_findings() {
    // Relies on findings being appended and not removed: entry i belongs to finding i. With one
    // entry and three findings, the two new ones both get the current frame.
    while (result_.finding_frames.size() < h_.findings().all().size())
      result_.finding_frames.push_back(frame_now_);
  }

 private:
  // An object's parent and world matrix at one moment. The parent is held by name and is empty for
  // an object at the top level, so the state stays readable after either object is deleted.
  struct ObjectState {
    std::optional<std::string> parent;
    Matrix world{};
  };

  // What one step's host calls did to each object's world matrix.
  struct Writes {
    bool pose = false;              // a write that is not a move's
    bool pose_before_move = false;  // ... while the object was still in place
    // Stays set for the rest of the step once the object has been taken out of its list, so a
    // later matrix write can no longer count as made before the move.
    bool removed = false;
    bool inserted = false;  // inserted, and its world matrix not given back yet
  };

  // The frame's animation as the pass will apply it, so a step starts from
  // the placements the tags see.
  void animate() { tool::animate(scene_, doc_, in_order_); }

  // The callers in this class check first that the object is alive.
  ObjectState state_of(HostObject* object) const {
    ObjectState state;
    if (HostObject* parent = scene_.parent(object)) state.parent = scene_.name(parent);
    state.world = scene_.world_matrix(object);
    return state;
  }

  // The watcher's side: the first change of an object in a step keeps the
  // object and its subtree as the step found them (a change of its
  // placement moves every world matrix below it). An object reached later
  // in the same step is either kept already, with its subtree, or arrived
  // in a kept subtree by a change of its own, so it was kept before.
  // What a step keeps is thus bounded by what it changed.
  class Watcher final : public host::ChangeWatcher {
   public:
    explicit Watcher(Player& p) : p_(p) { p_.scene_.set_change_watcher(this); }
    ~Watcher() override { p_.scene_.set_change_watcher(nullptr); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    void before_change(HostObject* object) override { p_.keep(object); }

   private:
    Player& p_;
  };

  void keep(HostObject* object) {
    // Changes between steps, such as those of animate() or a tag move, are no part of a before and
    // after comparison.
    if (!in_step_) return;
    // A stack instead of recursion, so a deep hierarchy does not use up the call stack.
    std::vector<HostObject*> pending{object};
    while (!pending.empty()) {
      HostObject* o = pending.back();
      pending.pop_back();
      auto index = object_index_.find(o);
      // The walk goes no deeper at an object that is not one of the scene's, nor at one this step
      // has already kept.
      if (index == object_index_.end() || kept_in_step_[index->second] == step_count_) continue;
      // Marked before the test for being alive, so a dead object is looked at once per step and
      // gets no entry in kept_.
      kept_in_step_[index->second] = step_count_;
      if (!scene_.alive(o)) continue;
      kept_.emplace_back(index->second, state_of(o));
      for (HostObject* child : scene_.children(o)) pending.push_back(child);
    }
  }

  // Runs one step and records what it changed. `user_moved` names the
  // object a user's move is about; every other change is the evaluation's.
  template <typename F>
  bool step(std::int32_t frame, const std::string* user_moved, F&& f) {
    // Where this step's calls begin in the trace. When the caller keeps the trace, earlier steps
    // are still in it and must not be read again.
    const std::size_t mark = h_.trace().calls().size();
    ++step_count_;
    kept_.clear();
    in_step_ = true;
    // While f runs, the watcher fills kept_. The flag goes down before anything is compared, so
    // the comparison works on a finished list.
    const bool completed = f();
    in_step_ = false;
    // Scene order, as the record lists objects.
    std::sort(kept_.begin(), kept_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Must come before the trace is cleared below. It also sets vectors_written_, which apply()
    // reads after a button press, so it runs for each step, recorded or not.
    const std::map<std::string, Writes> writes = world_writes(mark);
    if (frame >= recorded_.first) {
      for (const auto& [index, before] : kept_) {
        const std::string& name = spec_.objects[index].name;
        HostObject* object = in_order_[index];
        // A deleted object has no state afterwards, so it gets a single event with its last matrix
        // and takes no part in the pose and parent checks.
        if (!scene_.alive(object)) {
          RunEvent e;
          e.type = RunEventType::object_deleted;
          e.frame = frame;
          e.object = name;
          e.before = before.world;
          result_.record.events.push_back(std::move(e));
          continue;
        }
        const ObjectState after = state_of(object);
        auto w = writes.find(name);
        // An object may be kept without a traced call of its own, for instance a child below a
        // moved parent. It then has no writes, and an unchanged parent leaves it without an event.
        const Writes written = w == writes.end() ? Writes{} : w->second;
        const bool changed = before.parent != after.parent;
        // Keeps the events in the order things happened: a pose put on before the move comes ahead
        // of the change of parent, one put on after it is added at the end of the loop body. The
        // two conditions exclude each other, so a step gives an object at most one pose event.
        if (written.pose && (written.pose_before_move || !changed))
          pose_applied(frame, name, after);
        if (changed) {
          RunEvent e;
          e.type = RunEventType::parent_changed;
          e.frame = frame;
          e.object = name;
          e.old_parent = before.parent;
          e.new_parent = after.parent;
          // During a user's move, other objects may change parent too, if the module reacts to it.
          // They are put down to the evaluation; the named object alone counts as the user's.
          e.source =
              user_moved && *user_moved == name ? ChangeSource::user : ChangeSource::evaluation;
          e.before = before.world;
          // The kept state predates the pose, so it would show a jump that the move did not cause.
          // Without a scene tag on the object there is no stored pose and the kept matrix stays.
          if (written.pose_before_move) {
            if (auto pose = stored_pose(name)) e.before = *pose;
          }
          e.after = after.world;
          result_.record.events.push_back(std::move(e));
        }
        if (written.pose && !written.pose_before_move && changed) pose_applied(frame, name, after);
      }
    }
    kept_.clear();
    // Safe to drop here because all readers of the step's calls have run; it keeps the trace from
    // growing with the length of the run.
    if (!keep_trace_) h_.trace().clear();
    return completed && !h_.stopped();
  }

  // Sorts the traced calls from `mark` on into flags per object name. For one object: remove,
  // insert, set matrix is a plain move and sets no pose flag; set matrix, remove, insert, set
  // matrix sets pose and pose_before_move; remove, insert, set matrix, set matrix sets pose alone.
  std::map<std::string, Writes> world_writes(std::size_t mark) {
    std::map<std::string, Writes> writes;
    vectors_written_ = false;
    const std::vector<host::TraceCall>& calls = h_.trace().calls();
    for (std::size_t i = mark; i < calls.size(); ++i) {
      const host::TraceCall& c = calls[i];
      // Tested before the filter on scene objects, because the container written to is not an
      // object and the filter would skip the call. It tells that some vector was written, not
      // which one.
      if (c.is<entry::container_set_vector>()) vectors_written_ = true;
      // Every call read here acts on the object in its first argument.
      const host::TraceNode* node = c.arg<host::TraceNode>(0);
      if (!node || !node->alive) continue;
      auto object = object_names_.find(node->handle);
      if (object == object_names_.end()) continue;
      Writes& w = writes[object->second];
      if (c.is<entry::list_remove>()) {
        w.removed = true;
      } else if (c.is<entry::list_insert_under>()) {
        w.inserted = true;
      } else if (c.is<entry::object_set_world_matrix>()) {
        // The first matrix write after an insertion gives the object its place back under the new
        // parent, and uses up the flag; a second write is then a pose.
        if (w.inserted) {
          w.inserted = false;
        } else {
          w.pose = true;
          if (!w.removed) w.pose_before_move = true;
        }
      }
    }
    return writes;
  }

  // The first of the object's tags that the scene made, or null.
  HostNode* scene_tag_on(const std::string& object) const {
    // Tags that the scene did not list, for instance ones made by the module, are not in
    // tag_names_ and are passed over.
    for (HostNode* tag : scene_.tags(objects_.at(object))) {
      if (tag_names_.count(tag)) return tag;
    }
    return nullptr;
  }

  // Null when the module describes no parameter with this symbol; stored_vector then falls back to
  // a default vector.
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

  // Reads the tag's parameters as they stand when it is called. step() calls it after the step's
  // work is done, so it gives the values at the end of the step.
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
    // The tag stays unset when the object carries no tag of the scene.
    if (HostNode* tag = scene_tag_on(object)) e.tag = tag_names_.at(tag);
    // The matrix at the end of the step, also when the pose was put on before a move.
    e.after = state.world;
    result_.record.events.push_back(std::move(e));
  }

  void set_parameter(HostNode* tag, const ParameterValue& p) {
    HostNode* link = nullptr;
    // Tags and objects have separate name tables, so the flag chooses which one to search. Without
    // a name the link stays null, and the parameter is set to no link.
    if (p.link) link = p.link_to_tag ? tags_.at(*p.link) : objects_.at(*p.link);
    tool::set_parameter(scene_.parameters(tag), p, link);
  }

  // One note for the run, on its first frame that the document's time
  // cannot carry, with the count of such frames once there are more.
  void note_if_inexact(std::int32_t frame, std::int32_t read) {
    if (read == frame) return;
    if (++inexact_frames_ == 1) {
      // An index and not a reference, since other notes are appended later and may move the
      // storage. On the third such frame the same entry is rewritten to end in "(3 frames of this
      // run cannot)".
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

  void note(const EventSpec& e, const std::string& why) {
    result_.notes.push_back("frame " + std::to_string(e.frame) + ": " +
                            std::string(event_kind_name(e.kind)) + " (" + spec_.file + ":" +
                            std::to_string(e.line) + ") did not happen: " + why);
  }

  // A live object of the scene, or null after a note that says why not.
  HostObject* live_object(const EventSpec& e, const std::string& name) {
    // objects_ keeps its entry for a deleted object, so a later event can still find the name and
    // be answered with a note.
    HostObject* object = objects_.at(name);
    if (scene_.alive(object)) return object;
    note(e, "object " + in_quotes(name) + " was deleted with its parent");
    return nullptr;
  }

  HostNode* live_tag(const EventSpec& e) {
    HostNode* tag = tags_.at(e.tag);
    if (scene_.alive(tag)) return tag;
    note(e, "tag " + in_quotes(e.tag) + " was deleted with its object");
    return nullptr;
  }

  // False when the run stopped.
  bool apply(const EventSpec& e) {
    // An event whose tag or object is gone leaves a note and returns true, so the run goes on. The
    // kinds that act on objects or call the module run inside step(); setting a parameter and
    // moving a tag do not, and write their own events.
    switch (e.kind) {
      case EventKind::set_parameter:
        if (HostNode* tag = live_tag(e)) {
          set_parameter(tag, e.parameter);
          if (e.frame >= recorded_.first) parameter_changed(e, tag);
        }
        return true;
      case EventKind::press_button: {
        HostNode* tag = live_tag(e);
        if (!tag) return true;
        const bool completed = step(e.frame, nullptr, [&] { return press(tag, e.parameter.id); });
        // vectors_written_ belongs to the latest step, so it has to be read before another one
        // runs. A press that wrote no vector leaves no capture event.
        if (completed && vectors_written_ && e.frame >= recorded_.first) captured(e, tag);
        return completed;
      }
      case EventKind::reparent: {
        HostObject* object = live_object(e, e.object);
        // No parent in the event means a move to the top level, while a named parent that was
        // deleted cancels the move. The check below needs both facts to tell these apart.
        HostObject* parent = e.parent ? live_object(e, *e.parent) : nullptr;
        if (!object || (e.parent && !parent)) return true;
        return step(e.frame, &e.object, [&] {
          // Caught inside the step's function, so that step() still lowers in_step_ and compares
          // the states. An impossible move becomes a note and the run goes on.
          try {
            scene_.user_move(object, parent);
          } catch (const std::invalid_argument& error) {
            note(e, error.what());
          }
          return true;
        });
      }
      case EventKind::delete_object:
        if (HostObject* object = live_object(e, e.object)) {
          return step(e.frame, nullptr, [&] {
            scene_.delete_node(object);
            return true;
          });
        }
        return true;
      case EventKind::move_tag: {
        HostNode* tag = live_tag(e);
        // The object is looked up after the tag has been found alive, so a dead tag gives one
        // note, not two.
        HostObject* object = tag ? live_object(e, e.object) : nullptr;
        if (!object) return true;
        // Read before the move, since afterwards the tag's object is the new carrier; scene_event
        // below relies on that to report the new one.
        const std::string from = scene_.name(scene_.tag_object(tag));
        scene_.move_tag(tag, object);
        if (e.frame >= recorded_.first) {
          RunEvent m = scene_event(RunEventType::tag_moved, e.frame, tag);
          m.from_object = from;
          result_.record.events.push_back(std::move(m));
        }
        return true;
      }
    }
    return true;
  }

  // Goes from the tag to its name, its type and then the plug-in id the module registered for that
  // type. No value from the press counts as a press that did not complete.
  bool press(HostNode* tag, std::int32_t id) {
    const std::string& type = spec_.find_tag(tag_names_.at(tag))->type;
    return press_tag_button(h_, tag, module_.tag_ids.at(type), id).has_value();
  }

  // An event about `tag`, placed at its carrier.
  RunEvent scene_event(RunEventType type, std::int32_t frame, HostNode* tag) {
    RunEvent e;
    e.type = type;
    e.frame = frame;
    e.tag = tag_names_.at(tag);
    HostObject* carrier = scene_.tag_object(tag);
    e.object = scene_.name(carrier);
    // The matrix as it is now, before the frame's evaluation pass has run.
    e.after = scene_.world_matrix(carrier);
    return e;
  }

  void parameter_changed(const EventSpec& e, HostNode* tag) {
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
        // Narrowed to float as set_parameter does when it stores the value, so the text shows the
        // number the module can read and not the one typed in the scene.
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

  void captured(const EventSpec& e, HostNode* tag) {
    RunEvent c;
    c.type = RunEventType::pose_captured;
    c.frame = e.frame;
    c.object = scene_.name(scene_.tag_object(tag));
    c.tag = e.tag;
    // Read after the press has finished, so these are the values the module has just stored.
    c.position = stored_vector(tag, profile::symbol::position);
    c.rotation = stored_vector(tag, profile::symbol::rotation);
    result_.record.events.push_back(std::move(c));
  }

  void record_frame(std::int32_t frame) {
    FrameRecord f;
    f.frame = frame;
    f.objects.reserve(in_order_.size());
    for (std::size_t i = 0; i < in_order_.size(); ++i) {
      // A deleted object is left out, so later frames may list fewer objects than the scene;
      // entries must be matched by name, not by position.
      if (!scene_.alive(in_order_[i])) continue;
      ObjectState state = state_of(in_order_[i]);
      f.objects.push_back({spec_.objects[i].name, std::move(state.parent), state.world});
    }
    result_.record.frames.push_back(std::move(f));
  }

  host::Host& h_;
  host::Scene& scene_;
  const SceneSpec& spec_;
  const ModuleVocabulary& module_;
  const SceneVocabulary& vocabulary_;
  FrameRange recorded_;
  bool keep_trace_;
  RunResult& result_;
  bool vectors_written_ = false;  // by the last step
  std::optional<std::int32_t> frame_now_;
  std::int64_t inexact_frames_ = 0;
  std::size_t inexact_note_ = 0;
  std::string inexact_text_;
  HostDocument* doc_ = nullptr;
  std::vector<HostObject*> in_order_;  // the scene's objects in scene order
  std::map<std::string, HostObject*> objects_;
  std::map<const HostNode*, std::string> object_names_;
  std::unordered_map<const HostNode*, std::size_t> object_index_;  // into the scene order
  // The step that kept each object's state (see keep), and what it kept.
  std::vector<std::uint32_t> kept_in_step_;
  std::uint32_t step_count_ = 0;
  // True just while a step's function runs; keep() does nothing at other times.
  bool in_step_ = false;
  // Index in scene order and the state before the change, one entry per object and step.
  std::vector<std::pair<std::size_t, ObjectState>> kept_;
  std::map<std::string, HostNode*> tags_;
  std::map<const HostNode*, std::string> tag_names_;
};

}  // namespace

std::optional<BuiltScene> build_scene(host::Host& h, const SceneSpec& scene,
                                      const ModuleVocabulary& module) {
  host::Scene& s = h.scene();
  BuiltScene built;
  built.document = s.new_document();
  s.set_frame_rate(built.document, scene.fps);
  // Objects are created parents first but stored at their place in the scene. If the child is
  // listed at 0 and its parent at 1, the parent is made first and put in slot 1. The keys of
  // by_name are views into `scene`, which outlives the map.
  built.objects.assign(scene.objects.size(), nullptr);
  std::map<std::string_view, HostObject*> by_name;
  for (std::size_t i : scene.parents_first()) {
    const ObjectSpec& o = scene.objects[i];
    // The lookup cannot miss for a listed parent, because parents_first has already brought it
    // through this loop.
    HostObject* parent = o.parent ? by_name.at(*o.parent) : nullptr;
    HostObject* object = s.new_object(built.document, o.name, parent);
    by_name[o.name] = object;
    built.objects[i] = object;
    // An animated object gets its keys and no fixed placement; animate() works out its local
    // matrix for each frame.
    if (o.animated()) {
      s.set_animation(object, o.animation);
    } else {
      const host::Animation& a = o.animation;
      s.set_local_matrix(object, host::placement(a.position, a.rotation, a.scale));
    }
  }
  std::map<std::string_view, HostNode*> tags;
  for (const TagSpec& t : scene.tags) {
    // at() throws for a type the module did not register; run_scene compares the types with the
    // registrations before it builds.
    HostNode* tag = s.new_tag(by_name.at(t.object), module.tag_ids.at(t.type));
    if (!tag) return std::nullopt;
    built.tags.push_back(tag);
    tags[t.name] = tag;
  }
  // Once every tag is there: a link may name a tag further down.
  for (std::size_t i = 0; i < scene.tags.size(); ++i) {
    for (const ParameterValue& p : scene.tags[i].parameters) {
      HostNode* link = nullptr;
      if (p.link) link = p.link_to_tag ? tags.at(*p.link) : by_name.at(*p.link);
      set_parameter(s.parameters(built.tags[i]), p, link);
    }
  }
  // Linking and setting parameters does not report a stop by itself, so the host is asked once at
  // the end.
  if (h.stopped()) return std::nullopt;
  return built;
}

// `link` matters for a link parameter alone, and the caller must have resolved it, null meaning no
// link. Vectors and angles are stored the same way, and a button holds no value to store.
void set_parameter(host::Container& c, const ParameterValue& p, HostNode* link) {
  switch (p.type) {
    case ParameterType::link:
      c.set_link(p.id, link);
      break;
    case ParameterType::integer:
      c.set_int(p.id, p.integer);
      break;
    case ParameterType::real:
      c.set_real(p.id, static_cast<float>(p.real));
      break;
    case ParameterType::vector:
    case ParameterType::angles:
      c.set_vector(p.id, p.vector);
      break;
    case ParameterType::button:
      break;
  }
}

void animate(host::Scene& scene, HostDocument* doc, const std::vector<HostObject*>& objects) {
  const double frame = scene.current_frame(doc);
  for (HostObject* object : objects) {
    // The list keeps the handles of deleted objects, so each must be checked before its animation
    // is read.
    if (!scene.alive(object)) continue;
    // Objects without keys are left alone, so a placement that the module or a move gave them
    // lasts into the next frames.
    if (const host::Animation* a = scene.animation(object)) {
      scene.set_local_matrix(object, a->local_at(frame));
    }
  }
}

ModuleVocabulary module_vocabulary(const host::Host& h) {
  ModuleVocabulary v;
  for (const host::Registration& r : h.registrations()) {
    // Refused registrations and plug-ins of other kinds offer nothing to a scene.
    if (!r.accepted || r.kind != PLUGIN_KIND_TAG) continue;
    v.scene.tag_types.push_back(r.name);
    v.tag_ids[r.name] = r.id;
    const host::Description* d = h.description(r.id);
    // The type has been listed by now, so a scene can still use it, though with no parameters to
    // set.
    if (!d) continue;
    v.described = true;
    for (const ParameterInfo& p : described_parameters(*d)) {
      auto same = [&](const ParameterInfo& known) { return known.symbol == p.symbol; };
      // The parameters of all tag types form one list. When two types share a symbol, the id and
      // type from the earlier registration stay.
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
    // Elements that cannot be set do not claim their symbol: if one comes first and a real with
    // the same symbol follows, the real is taken.
    if (type && std::none_of(out.begin(), out.end(), same)) out.push_back({e.symbol, e.id, *type});
  }
  return out;
}

// Presses a described button through the scene; for an id that is not a described button it sends
// the tag the command message directly. No value comes back when the call gave none, which
// Player::press reports as not completed.
std::optional<std::int32_t> press_tag_button(host::Host& h, HostNode* tag, std::int32_t plugin_id,
                                             std::int32_t id) {
  const host::Description* d = h.description(plugin_id);
  const host::DescriptionElement* button = d ? d->find(id) : nullptr;
  if (button && button->type == host::DescriptionType::button) {
    return h.scene().press_button(tag, id);
  }
  // The id object has to live until the message has returned; the scope releases it on leaving the
  // function.
  const host::DescIdScope descid(h, {id});
  return h.scene().message_tag(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
}

RunResult run_scene(host::Host& h, const std::string& module_path, std::string_view scene_text,
                    std::string_view scene_name, const RunSettings& settings) {
  RunResult result;
  result.record.scene = std::string(scene_name);
  // The pass is read through the trace (see runner.h): only the calls read
  // there are kept, unless the caller keeps every call. A listener of the
  // trace still sees every call.
  if (settings.keep_trace) {
    // Tracing starts before the module file is opened, so a caller that keeps everything also gets
    // the start-up calls.
    h.trace().start();
  } else {
    h.trace()
        .start_only<entry::list_remove, entry::list_insert_under, entry::object_set_world_matrix,
                    entry::container_set_vector>();
  }
  host::Session session(h, module_path);
  if (host::Result<void> opened = session.open(); !opened) {
    result.error = opened.error().text();
    result.ending = RunEnding::no_module;
    // Nothing was loaded, so this returns directly and does not send the module an end as finish()
    // would.
    return result;
  }
  // Runs one call on the session, records it under its name and hands back the result, which is
  // empty when the host stopped the module.
  auto send = [&](std::string name, auto action) {
    result.actions.push_back({std::move(name), action()});
    return result.actions.back().result;
  };
  // The one way out after the module is open. It ends the module before settling the outcome, so a
  // stop during the end turns even a played run into a stopped one, while an earlier stop keeps
  // its own message. The result is moved out, so each call must be followed by a return.
  auto finish = [&](RunEnding ending, std::string error) {
    send("end", [&] { return session.end(); });
    if (h.stopped() && ending != RunEnding::stopped) {
      ending = RunEnding::stopped;
      error = h.stop_message();
    }
    result.ending = ending;
    result.error = std::move(error);
    if (!settings.keep_trace) h.trace().clear();
    return std::move(result);
  };

  const std::optional<std::int32_t> loaded = send("load", [&] { return session.load(); });
  if (!loaded) return finish(RunEnding::stopped, h.stop_message());
  if (*loaded != RESULT_OK) return finish(RunEnding::refused, "the module refused the load");
  // Just the stop matters here; the value the module answers with is recorded but not judged.
  if (!send("message 1", [&] { return session.message(MODULE_MESSAGE_LOAD_RESOURCES); })) {
    return finish(RunEnding::stopped, h.stop_message());
  }
  const std::optional<std::int32_t> started = send("start", [&] { return session.start(); });
  if (!started) return finish(RunEnding::stopped, h.stop_message());
  // Zero means failure here, whereas the load is compared with RESULT_OK.
  if (*started == 0) return finish(RunEnding::refused, "the module's start failed");
  if (!settings.keep_trace) h.trace().clear();

  // Read after the start, once the module has had its chance to register; the scene cannot be
  // parsed without these names.
  const ModuleVocabulary module = module_vocabulary(h);
  const Result<SceneSpec> parsed = parse_scene(scene_text, scene_name, module.scene);
  if (!parsed) {
    // A module without tag types can make a sound scene fail to parse, so that cause is reported
    // in place of the scene's error line.
    if (module.tag_ids.empty()) {
      return finish(RunEnding::refused, "the module registered no tag type");
    }
    return finish(RunEnding::bad_scene, parsed.error().text());
  }
  const SceneSpec& plan = *parsed;
  for (const TagSpec& t : plan.tags) {
    if (!module.tag_ids.count(t.type)) {
      return finish(RunEnding::refused, "the module registered no tag type " + in_quotes(t.type));
    }
  }

  const FrameRange recorded = settings.frames.value_or(plan.frames);
  // Both ends must lie within the scene: for scene frames 0 to 90, a request for 80 to 100 is
  // refused and not cut to 80 to 90.
  if (recorded.first < plan.frames.first || recorded.last > plan.frames.last) {
    return finish(RunEnding::bad_frames, "--frames " + frame_range_text(recorded) +
                                             " lies outside the scene's frames " +
                                             frame_range_text(plan.frames));
  }
  Player player(h, plan, module, recorded, settings.keep_trace, result);
  bool played = false;
  {
    // The tag's invariants hold for the tag type of the profile only.
    std::optional<TagInvariants> invariants;
    // Lives in this block so that it is gone before finish() ends the module.
    if (profile::applies(module)) invariants.emplace(h, pose_parameters(module.scene));
    played = player.build() && player.play(settings.show_progress);
    // Also covers a run that stopped inside a frame, where play() returned before marking; those
    // findings get the frame being played.
    player.mark_findings();
  }
  if (!played) return finish(RunEnding::stopped, h.stop_message());
  for (std::string& note :
       quiet_notes(plan, recorded, result.record, result.notes, parameter_labels(h, module)))
    result.notes.push_back(std::move(note));
  return finish(RunEnding::played, "");
}

}  // namespace tool

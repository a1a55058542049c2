#include "soak/soak.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "host/module.h"
#include "host/scene.h"
#include "output/output_file.h"
#include "output/safe_text.h"
#include "profile/tag_invariants.h"
#include "run/progress.h"
#include "run/runner.h"
#include "scene/scene_file.h"

namespace tool {
namespace {

using Json = nlohmann::ordered_json;

// splitmix64: small, fast, and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1; n > 0.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // A whole number from `low` to `high`.
  int between(int low, int high) { return low + below(high - low + 1); }
  bool percent(int p) { return below(100) < p; }

 private:
  std::uint64_t state_;
};

std::uint64_t round_seed(std::uint64_t seed, std::int64_t round) {
  Random r(seed ^ (static_cast<std::uint64_t>(round) * 0xD1B54A32D192ED03ull));
  return r.next();
}

// Values as the scene file writes them: positions in whole units, angles
// in steps of 15 degrees, scales from a short list of exact binary
// fractions, so every value reads back as the same float.
using Triple = std::array<double, 3>;

Triple position_value(Random& r) {
  return {double(r.between(-40, 40)), double(r.between(-40, 40)), double(r.between(-40, 40))};
}
Triple angles_value(Random& r) {
  return {15.0 * r.between(-12, 12), 15.0 * r.between(-6, 6), 15.0 * r.between(-12, 12)};
}
Triple scale_value(Random& r) {
  static constexpr double scales[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
  if (r.percent(70)) {
    const double s = scales[r.below(6)];
    return {s, s, s};
  }
  return {scales[r.below(6)], scales[r.below(6)], scales[r.below(6)]};
}

Vector model_vector(const Triple& t, bool degrees) {
  const double v[3] = {t[0], t[1], t[2]};
  return file_vector(v, degrees);
}

Json triple_json(const Triple& t) { return Json::array({t[0], t[1], t[2]}); }

// --- a round's scene -------------------------------------------------------------

struct PlanKey {
  int frame = 0;
  Triple position{};
  Triple rotation{};
};

struct PlanObject {
  std::string name;
  int parent = -1;  // index, or -1 for the top level
  Triple position{};
  Triple rotation{};
  Triple scale{1.0, 1.0, 1.0};
  std::vector<PlanKey> keys;  // position and rotation keys at the same frames
};

struct PlanTag {
  std::string name;
  int object = 0;
  int target = -1;
};

struct Plan {
  std::string tag_type;
  std::vector<PlanObject> objects;
  std::vector<PlanTag> tags;
};

Plan make_plan(Random& r, const SoakSettings& s, const std::string& tag_type) {
  Plan plan;
  plan.tag_type = tag_type;
  std::vector<int> level;
  for (int i = 0; i < s.objects; ++i) {
    PlanObject o;
    o.name = "o";
    o.name += std::to_string(i);
    std::vector<int> parents;
    for (int j = 0; j < i; ++j) {
      if (level[j] < s.depth) parents.push_back(j);
    }
    if (!parents.empty() && r.percent(60)) o.parent = parents[r.below(int(parents.size()))];
    level.push_back(o.parent < 0 ? 1 : level[o.parent] + 1);
    o.position = position_value(r);
    o.rotation = angles_value(r);
    o.scale = scale_value(r);
    if (r.percent(25)) {
      const int first = r.between(0, 20);
      o.keys.push_back({first, position_value(r), angles_value(r)});
      o.keys.push_back({first + r.between(10, 200), position_value(r), angles_value(r)});
    }
    plan.objects.push_back(std::move(o));
  }
  for (int i = 0; i < s.tags && s.objects > 0; ++i) {
    PlanTag t;
    t.name = "t";
    t.name += std::to_string(i);
    t.object = r.below(s.objects);
    if (r.percent(50)) t.target = r.below(s.objects);
    plan.tags.push_back(std::move(t));
  }
  return plan;
}

// The frame each edit happens at: the number of advances before it.
std::vector<int> edit_frames(const std::vector<Edit>& edits) {
  std::vector<int> frames;
  int frame = 0;
  for (const Edit& e : edits) {
    frames.push_back(frame);
    if (e.kind == EditKind::advance) ++frame;
  }
  return frames;
}

// The round as a scene file: its objects and tags, and the steps as events
// of the frames they happen at.
std::string scene_text(const Plan& plan, const std::vector<Edit>& edits,
                       const std::string& description) {
  std::string out = "{\n  \"description\": " + Json(description).dump() + ",\n  \"fps\": 30,\n";
  // The last step's frame; when it is an edit, run evaluates that frame
  // once more after it.
  const std::vector<int> frames = edit_frames(edits);
  out += "  \"frames\": [0, " + std::to_string(frames.empty() ? 0 : frames.back()) + "],\n";
  // One line for each object, tag and event.
  auto list = [&out](const char* key, const std::vector<std::string>& items, bool last) {
    out += "  \"" + std::string(key) + "\": [";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n    " : "\n    ") + items[i];
    out += items.empty() ? "]" : "\n  ]";
    out += last ? "\n" : ",\n";
  };
  std::vector<std::string> objects;
  for (const PlanObject& o : plan.objects) {
    Json j;
    j["name"] = o.name;
    if (o.parent >= 0) j["parent"] = plan.objects[o.parent].name;
    j["position"] = triple_json(o.position);
    j["rotation"] = triple_json(o.rotation);
    j["scale"] = triple_json(o.scale);
    if (!o.keys.empty()) {
      Json keys = Json::array();
      for (const PlanKey& k : o.keys) {
        keys.push_back({{"frame", k.frame},
                        {"position", triple_json(k.position)},
                        {"rotation", triple_json(k.rotation)}});
      }
      j["keys"] = std::move(keys);
    }
    objects.push_back(j.dump());
  }
  list("objects", objects, false);
  std::vector<std::string> tags;
  for (const PlanTag& t : plan.tags) {
    Json j;
    j["name"] = t.name;
    j["object"] = plan.objects[t.object].name;
    j["type"] = plan.tag_type;
    j["parameters"] = {{profile::symbol::target,
                        t.target < 0 ? Json(nullptr) : Json(plan.objects[t.target].name)}};
    tags.push_back(j.dump());
  }
  list("tags", tags, false);
  std::vector<std::string> events;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].kind == EditKind::advance) continue;
    Edit e = edits[i];
    e.frame = frames[i];
    events.push_back(event_text(e));
  }
  list("events", events, true);
  return out + "}\n";
}

// --- playing a round -------------------------------------------------------------

// What the walk may pick from: the scene as the steps have left it.
struct Live {
  std::vector<int> objects;
  std::vector<int> tags;
};

// One round in a fresh Host: the module loaded and started, the scene
// built, then one step at a time. The first finding ends it.
class Walker {
 public:
  Walker(const std::string& module, const Plan& plan) : module_path_(module), plan_(plan) {}

  ~Walker() {
    invariants_.reset();
    if (session_) session_->close();
  }

  // False with `error` set when the module cannot be loaded and started or
  // offers nothing to soak; a finding on the way is a finding, not an error.
  bool start(std::string* error) {
    host_ = std::make_unique<host::Host>();
    session_ = std::make_unique<host::Session>(*host_, module_path_);
    if (auto opened = session_->open(); !opened) {
      if (error) *error = opened.error().text();
      return false;
    }
    const std::optional<std::int32_t> loaded = session_->load();
    if (loaded && *loaded != RESULT_OK) return fail(error, "the module refused the load");
    if (loaded) session_->message(MODULE_MESSAGE_LOAD_RESOURCES);
    const std::optional<std::int32_t> started = host_->stopped() ? std::nullopt : session_->start();
    if (host_->stopped()) return true;
    if (started && *started == 0) return fail(error, "the module's start failed");
    module_ = module_vocabulary(*host_);
    if (module_.tag_ids.empty()) return fail(error, "the module registered no tag type");
    if (!profile::applies(module_)) return fail(error, profile::missing_reason());
    ids_ = pose_parameters(module_.scene);
    for (const SoakStep& step : soak_steps) {
      if (!step.symbol.empty() && !parameter(step.symbol)) {
        return fail(error, "the module's tag lacks the parameters of a pose tag");
      }
    }
    if (!plan_.tag_type.empty() && !module_.tag_ids.count(plan_.tag_type)) {
      return fail(error, "the module registered no tag type \"" + plan_.tag_type + "\"");
    }
    if (plan_.tag_type.empty()) return true;  // only asked for the vocabulary
    auto parsed = parse_scene(scene_text(plan_, {}, ""), "(soak round)", module_.scene);
    if (!parsed) return fail(error, "the round's scene is not valid: " + parsed.error().text());
    invariants_ = std::make_unique<TagInvariants>(*host_, ids_);
    std::optional<BuiltScene> built = build_scene(*host_, *parsed, module_);
    if (!built) return true;  // stopped: the finding says why
    scene_ = std::move(*built);
    go_to_frame(*host_, scene_, 0);
    return true;
  }

  const ModuleVocabulary& module() const { return module_; }

  // The first finding so far, or nothing.
  std::optional<std::string> finding() const {
    if (const host::Finding* f = host_->findings().first()) return f->text;
    return std::nullopt;
  }

  // Plays one edit; then checks the hierarchy. The first finding, or
  // nothing.
  std::optional<std::string> apply(const Edit& e) {
    if (host_->stopped()) return finding();
    host::Journal& journal = host_->scene().journal();
    journal.clear();  // building the scene, the edits before
    apply_edit(*host_, scene_, e);
    invariants_->check();
    journal.clear();
    if (!host_->stopped()) check_hierarchy(*host_, scene_.document);
    return finding();
  }

  // Ends the module: the host's end checks. The first finding, or nothing.
  std::optional<std::string> finish() {
    invariants_.reset();
    if (!host_->stopped()) session_->end();
    return finding();
  }

  // What the next step may pick from.
  Live live() const {
    Live l;
    const host::Scene& scene = host_->scene();
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
      if (scene.alive(scene_.objects[i])) l.objects.push_back(int(i));
    }
    for (std::size_t i = 0; i < scene_.tags.size(); ++i) {
      if (scene.alive(scene_.tags[i])) l.tags.push_back(int(i));
    }
    return l;
  }

  HostObject* object(int i) const { return scene_.objects[i]; }
  int object_index(const HostObject* o) const {
    auto it = std::find(scene_.objects.begin(), scene_.objects.end(), o);
    return it == scene_.objects.end() ? -1 : int(it - scene_.objects.begin());
  }
  HostObject* tag_object(int tag) const { return host_->scene().tag_object(scene_.tags[tag]); }
  host::Scene& scene() const { return host_->scene(); }
  const TagInvariants* invariants() const { return invariants_.get(); }
  std::int32_t frame() const { return scene_.frame; }

  const ParameterInfo* parameter(std::string_view symbol) const {
    for (const ParameterInfo& p : module_.scene.parameters) {
      if (p.symbol == symbol) return &p;
    }
    return nullptr;
  }

 private:
  // The error names the loads of the module's icon, resources or
  // descriptions that failed, and why, when there were any.
  bool fail(std::string* error, std::string why) {
    if (!error) return false;
    *error = module_path_ + ": " + why;
    const std::vector<std::string> failed =
        host_ ? host_->failed_loads().lines() : std::vector<std::string>{};
    for (std::size_t i = 0; i < failed.size(); ++i)
      *error += (i ? "; " : "; failed loads: ") + failed[i];
    return false;
  }

  std::string module_path_;
  const Plan& plan_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::Session> session_;
  ModuleVocabulary module_;
  PoseParameters ids_;
  std::unique_ptr<TagInvariants> invariants_;
  BuiltScene scene_;
};

// --- choosing steps --------------------------------------------------------------

int level_of(const host::Scene& scene, HostObject* o) {
  int level = 0;
  for (; o; o = scene.parent(o)) ++level;
  return level;
}

// Levels of the subtree under `o`, `o` itself included.
int height_of(const host::Scene& scene, HostObject* o) {
  int h = 0;
  for (HostObject* c : scene.children(o)) h = std::max(h, height_of(scene, c));
  return h + 1;
}

bool inside(const host::Scene& scene, HostObject* o, HostObject* root) {
  for (; o; o = scene.parent(o)) {
    if (o == root) return true;
  }
  return false;
}

// An index into soak_steps, by their weights.
std::size_t pick_step(Random& r) {
  int roll = r.below(100);
  for (std::size_t i = 0; i < soak_steps.size(); ++i) {
    if (roll < soak_steps[i].weight) return i;
    roll -= soak_steps[i].weight;
  }
  return 0;
}

// An edit the walk chose, with the step it is one of (an index into
// soak_steps).
struct Chosen {
  std::size_t step = 0;
  Edit edit;
};

Chosen next_step(Random& r, const Walker& w, const Plan& plan, const SoakSettings& settings) {
  Chosen c;
  c.step = pick_step(r);
  const SoakStep& step = soak_steps[c.step];
  Edit& e = c.edit;
  e.kind = step.edit;
  const Live live = w.live();
  const host::Scene& scene = w.scene();
  auto any_of = [&](const std::vector<int>& v) { return v[r.below(int(v.size()))]; };
  const bool needs_tag = e.kind != EditKind::advance && e.kind != EditKind::reparent &&
                         e.kind != EditKind::delete_object;
  if (live.objects.empty() || (needs_tag && live.tags.empty())) return Chosen{};
  int tag = -1;
  if (needs_tag) {
    tag = any_of(live.tags);
    e.tag = plan.tags[tag].name;
  }
  ParameterValue& p = e.parameter;
  if (const ParameterInfo* info = step.symbol.empty() ? nullptr : w.parameter(step.symbol)) {
    p.symbol = info->symbol;
    p.id = info->id;
    p.type = info->type;
  }
  auto name = [&](int object) { return plan.objects[object].name; };
  auto numbers = [&](const Triple& t) {
    p.numbers = t;
    p.vector = model_vector(t, p.type == ParameterType::angles);
  };
  switch (step.value) {
    case SoakValue::none:
      break;
    case SoakValue::target: {
      HostObject* own = w.tag_object(tag);
      const int choice = r.below(100);
      std::vector<int> below;
      for (int i : live.objects) {
        if (w.object(i) != own && inside(scene, w.object(i), own)) below.push_back(i);
      }
      if (choice < 15) {
        p.link = name(w.object_index(own));
      } else if (choice < 30 && !below.empty()) {
        p.link = name(any_of(below));
      } else {
        p.link = name(any_of(live.objects));
      }
      break;
    }
    case SoakValue::no_link:
      break;
    case SoakValue::pose_switch: {
      static constexpr int values[] = {1, 1, 1, 1, 1, 0, 0, 0, 2, -1};
      p.integer = values[r.below(10)];
      break;
    }
    case SoakValue::near_frame:
      p.real = w.frame() + r.between(-4, 24) / 4.0;
      break;
    case SoakValue::position:
      numbers(position_value(r));
      break;
    case SoakValue::rotation:
      numbers(angles_value(r));
      break;
  }
  switch (e.kind) {
    case EditKind::reparent: {
      const int object = any_of(live.objects);
      e.object = name(object);
      HostObject* o = w.object(object);
      const int height = height_of(scene, o);
      std::vector<int> parents;
      for (int i : live.objects) {
        HostObject* candidate = w.object(i);
        if (!inside(scene, candidate, o) && level_of(scene, candidate) + height <= settings.depth) {
          parents.push_back(i);
        }
      }
      if (!parents.empty() && !r.percent(20)) e.parent = name(any_of(parents));
      break;
    }
    case EditKind::move_tag:
      e.object = name(any_of(live.objects));
      break;
    case EditKind::delete_object:
      if (int(live.objects.size()) * 4 <= settings.objects * 3) return Chosen{};
      e.object = name(any_of(live.objects));
      break;
    default:
      break;
  }
  return c;
}

// --- shrinking -------------------------------------------------------------------

struct Replay {
  std::optional<std::string> finding;
  std::size_t at = 0;  // the steps played before it, the failing one included
};

Replay replay(const std::string& module, const Plan& plan, const std::vector<Edit>& steps) {
  Replay out;
  Walker w(module, plan);
  std::string error;
  if (!w.start(&error)) return out;
  out.finding = w.finding();
  for (std::size_t i = 0; i < steps.size() && !out.finding; ++i) {
    out.finding = w.apply(steps[i]);
    out.at = i + 1;
  }
  if (!out.finding) out.finding = w.finish();
  return out;
}

class Shrinker {
 public:
  Shrinker(const std::string& module, Plan plan, std::vector<Edit> steps, std::string finding)
      : module_(module),
        plan_(std::move(plan)),
        steps_(std::move(steps)),
        shape_(finding_shape(finding)),
        finding_(std::move(finding)) {}

  void run() {
    drop_chunks();
    simplify_steps();
    simplify_scene();
    drop_chunks();
  }

  const Plan& plan() const { return plan_; }
  const std::vector<Edit>& steps() const { return steps_; }
  const std::string& finding() const { return finding_; }
  std::size_t replays() const { return replays_; }

 private:
  static constexpr std::size_t most_replays = 4000;

  // Keeps the candidate when it still fails the same way, cut after the
  // step that fails.
  bool keep(const Plan& plan, std::vector<Edit> steps) {
    if (replays_ >= most_replays) return false;
    ++replays_;
    const Replay r = replay(module_, plan, steps);
    if (!r.finding || finding_shape(*r.finding) != shape_) return false;
    if (r.at < steps.size()) steps.resize(r.at);
    plan_ = plan;
    steps_ = std::move(steps);
    finding_ = *r.finding;
    return true;
  }

  void drop_chunks() {
    for (std::size_t chunk = std::max<std::size_t>(steps_.size() / 2, 1); chunk >= 1; chunk /= 2) {
      for (std::size_t i = 0; i < steps_.size();) {
        std::vector<Edit> candidate = steps_;
        candidate.erase(candidate.begin() + i,
                        candidate.begin() + std::min(i + chunk, candidate.size()));
        if (!keep(plan_, std::move(candidate))) i += chunk;
      }
      if (chunk == 1) break;
    }
  }

  void simplify_steps() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const Edit s = steps_[i];
      const ParameterValue& p = s.parameter;
      std::vector<Edit> variants;
      if (s.kind == EditKind::set_parameter &&
          (p.type == ParameterType::vector || p.type == ParameterType::angles)) {
        Edit v = s;
        v.parameter.numbers = {};
        v.parameter.vector = {};
        variants.push_back(v);
      }
      // A frame parameter at the frame the edit happens at.
      if (s.kind == EditKind::set_parameter && p.type == ParameterType::real) {
        const double frame = edit_frames(steps_)[i];
        if (p.real != frame) {
          Edit v = s;
          v.parameter.real = frame;
          variants.push_back(v);
        }
      }
      if (s.kind == EditKind::reparent && s.parent) {
        Edit v = s;
        v.parent.reset();
        variants.push_back(v);
      }
      for (const Edit& v : variants) {
        if (i >= steps_.size()) break;
        std::vector<Edit> candidate = steps_;
        candidate[i] = v;
        if (keep(plan_, std::move(candidate))) break;
      }
    }
  }

  bool object_used(int i) const {
    for (const PlanObject& o : plan_.objects) {
      if (o.parent == i) return true;
    }
    for (const PlanTag& t : plan_.tags) {
      if (t.object == i || t.target == i) return true;
    }
    const std::string& name = plan_.objects[i].name;
    return std::any_of(steps_.begin(), steps_.end(), [&](const Edit& s) {
      return s.object == name || s.parent == name ||
             (s.kind == EditKind::link && s.parameter.link == name);
    });
  }

  bool tag_used(int i) const {
    const std::string& name = plan_.tags[i].name;
    return std::any_of(steps_.begin(), steps_.end(), [&](const Edit& s) { return s.tag == name; });
  }

  // The plan without object or tag `i`; indices above it move down by one
  // (edits name them).
  static int shifted(int index, int removed) { return index > removed ? index - 1 : index; }

  void simplify_scene() {
    for (int i = int(plan_.tags.size()) - 1; i >= 0; --i) {
      if (tag_used(i)) continue;
      Plan p = plan_;
      p.tags.erase(p.tags.begin() + i);
      keep(p, steps_);
    }
    for (int i = int(plan_.objects.size()) - 1; i >= 0; --i) {
      if (object_used(i)) continue;
      Plan p = plan_;
      p.objects.erase(p.objects.begin() + i);
      for (PlanObject& o : p.objects) o.parent = shifted(o.parent, i);
      for (PlanTag& t : p.tags) {
        t.object = shifted(t.object, i);
        t.target = shifted(t.target, i);
      }
      keep(p, steps_);
    }
    for (std::size_t i = 0; i < plan_.objects.size(); ++i) {
      if (!plan_.objects[i].keys.empty()) {
        Plan p = plan_;
        p.objects[i].keys.clear();
        keep(p, steps_);
      }
      const Triple zero{}, unit{1.0, 1.0, 1.0};
      const PlanObject& o = plan_.objects[i];
      if (o.position != zero || o.rotation != zero || o.scale != unit) {
        Plan p = plan_;
        p.objects[i].position = zero;
        p.objects[i].rotation = zero;
        p.objects[i].scale = unit;
        keep(p, steps_);
      }
    }
  }

  std::string module_;
  Plan plan_;
  std::vector<Edit> steps_;
  std::string shape_;
  std::string finding_;
  std::size_t replays_ = 0;
};

void add_counters(SoakCounters& c, const TagInvariants* t) {
  if (!t) return;
  c.evaluations += t->evaluations();
  c.moves += t->moves();
  c.poses += t->poses();
  c.captures += t->captures();
}

SoakFailure shrink_and_write(const SoakSettings& settings, const Plan& plan,
                             std::vector<Edit> steps, const std::string& finding,
                             std::int64_t round) {
  SoakFailure f;
  f.round = round;
  f.finding = finding;
  f.round_steps = steps.size();
  Shrinker shrinker(settings.module, plan, std::move(steps), finding);
  shrinker.run();
  f.shrunk_steps = shrinker.steps().size();
  f.finding_shrunk = shrinker.finding();
  f.replays = shrinker.replays();
  const std::string description = "soak --seed " + std::to_string(settings.seed) + ", round " +
                                  std::to_string(round) + ": " + std::to_string(f.round_steps) +
                                  " steps shrunk to " + std::to_string(f.shrunk_steps) +
                                  "; finding: " + f.finding_shrunk;
  const std::string text = scene_text(shrinker.plan(), shrinker.steps(), description);
  const std::string path = settings.failure_directory + "/soak-seed" +
                           std::to_string(settings.seed) + "-round" + std::to_string(round) +
                           ".json";
  if (auto written = write_file(path, text, settings.inputs); !written) {
    f.write_error = written.error().text();
  } else {
    f.scene_path = path;
  }
  // The scene as run plays it.
  host::Host h;
  RunSettings run;
  run_scene(h, settings.module, text, path, run);
  if (const host::Finding* first = h.findings().first()) f.replayed = first->text;
  return f;
}

}  // namespace

std::string finding_shape(std::string_view text) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (quoted || !digit) {
      out += c;
      continue;
    }
    // One number: digits with their point, exponent and sign.
    while (out.size() && (out.back() == '-' || out.back() == '.')) out.pop_back();
    out += '#';
    while (i + 1 < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.' ||
            text[i + 1] == 'e' || ((text[i + 1] == '-' || text[i + 1] == '+') && text[i] == 'e'))) {
      ++i;
    }
  }
  return out;
}

SoakResult run_soak(const SoakSettings& settings) {
  SoakResult result;
  SoakCounters& c = result.counters;
  // The tag type to use: the module's first.
  std::string tag_type;
  {
    Plan probe;
    Walker w(settings.module, probe);
    std::string error;
    if (!w.start(&error)) {
      result.error = error;
      return result;
    }
    if (w.module().scene.tag_types.empty()) {
      result.error = settings.module + ": the module registered no tag type";
      return result;
    }
    tag_type = w.module().scene.tag_types.front();
    // The rounds are scene files, which hold UTF-8 text only.
    if (valid_utf8(tag_type) != tag_type) {
      result.error = settings.module + ": the module's tag type \"" + tag_type +
                     "\" is not UTF-8 text, which a scene file cannot name";
      return result;
    }
  }
  std::optional<Progress> progress;
  if (settings.show_progress) progress.emplace("steps", settings.steps);
  for (std::int64_t round = 1; c.steps < settings.steps; ++round) {
    Random r(round_seed(settings.seed, round));
    const Plan plan = make_plan(r, settings, tag_type);
    const std::int64_t count = std::min<std::int64_t>(soak_round_steps, settings.steps - c.steps);
    std::vector<Edit> steps;
    steps.reserve(static_cast<std::size_t>(count));
    std::optional<std::string> finding;
    std::optional<SoakFailure> failure;
    {
      Walker w(settings.module, plan);
      std::string error;
      if (!w.start(&error)) {
        result.error = error;
        return result;
      }
      ++c.rounds;
      finding = w.finding();
      for (std::int64_t i = 0; i < count && !finding; ++i) {
        Chosen chosen = next_step(r, w, plan, settings);
        ++c.steps;
        ++c.by_kind[chosen.step];
        steps.push_back(std::move(chosen.edit));
        finding = w.apply(steps.back());
      }
      add_counters(c, w.invariants());
      if (!finding) finding = w.finish();
    }
    if (progress) progress->update(c.steps);
    if (finding) {
      if (progress) progress->finish();
      result.failure = shrink_and_write(settings, plan, std::move(steps), *finding, round);
      result.failure->step = c.steps;
      return result;
    }
  }
  return result;
}

std::string soak_json(const SoakSettings& settings, const SoakResult& result) {
  const SoakCounters& c = result.counters;
  Json j;
  j["seed"] = settings.seed;
  j["steps"] = c.steps;
  j["objects"] = settings.objects;
  j["tags"] = settings.tags;
  j["depth"] = settings.depth;
  j["rounds"] = c.rounds;
  j["round_steps"] = soak_round_steps;
  Json kinds;
  for (std::size_t i = 0; i < soak_steps.size(); ++i)
    kinds[std::string(soak_steps[i].name)] = c.by_kind[i];
  j["steps_by_kind"] = std::move(kinds);
  j["evaluations"] = c.evaluations;
  j["moves"] = c.moves;
  j["poses"] = c.poses;
  j["captures"] = c.captures;
  j["findings"] = result.failure ? 1 : 0;
  if (const SoakFailure* f = result.failure ? &*result.failure : nullptr) {
    j["failure"] = {{"round", f->round},
                    {"step", f->step},
                    {"finding", f->finding},
                    {"round_steps", f->round_steps},
                    {"shrunk_steps", f->shrunk_steps},
                    {"shrunk_finding", f->finding_shrunk},
                    {"scene", f->scene_path},
                    {"run_finding", f->replayed},
                    {"replays", f->replays}};
  }
  // Findings quote module text: bytes that are not UTF-8 become U+FFFD.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tool

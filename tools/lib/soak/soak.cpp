#include "soak/soak.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "commands/isolation.h"
#include "host/module.h"
#include "host/paths.h"
#include "host/scene.h"
#include "output/output_file.h"
#include "output/safe_text.h"
#include "profile/tag_invariants.h"
#include "run/progress.h"
#include "run/runner.h"
#include "scene/scene_file.h"
#include "soak/soak_jobs.h"

namespace tool {
namespace {

using Json = nlohmann::ordered_json;
using soak_jobs::ending_round;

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

// The round's scene as parse_scene reads back scene_text(plan, {}, ""),
// made without the text: each value is one the file holds exactly (whole
// units, steps of 15 degrees, exact scales), converted as the file's reader
// converts it. Nothing when the module's target is not a link parameter:
// the text's reader says why.
std::optional<SceneDescription> plan_scene(const Plan& plan, const SceneVocabulary& vocabulary) {
  const auto target =
      std::find_if(vocabulary.parameters.begin(), vocabulary.parameters.end(),
                   [](const ParameterInfo& p) { return p.symbol == profile::symbol::target; });
  if (target == vocabulary.parameters.end() || target->type != ParameterType::link) {
    return std::nullopt;
  }
  SceneDescription described;
  described.frames = {0, 0};
  for (const PlanObject& o : plan.objects) {
    ObjectDescription object;
    object.name = o.name;
    if (o.parent >= 0) object.parent = plan.objects[o.parent].name;
    host::Animation& a = object.animation;
    a.position = model_vector(o.position, false);
    a.rotation = model_vector(o.rotation, true);
    a.scale = model_vector(o.scale, false);
    for (const PlanKey& k : o.keys) {
      a.position_keys.push_back({double(k.frame), model_vector(k.position, false)});
      a.rotation_keys.push_back({double(k.frame), model_vector(k.rotation, true)});
    }
    described.add_object(std::move(object));
  }
  for (const PlanTag& t : plan.tags) {
    TagDescription tag;
    tag.name = t.name;
    tag.type = plan.tag_type;
    tag.object = plan.objects[t.object].name;
    ParameterValue link;
    link.symbol = target->symbol;
    link.id = target->id;
    link.type = ParameterType::link;
    if (t.target >= 0) link.link = plan.objects[t.target].name;
    tag.parameters.push_back(std::move(link));
    described.add_tag(std::move(tag));
  }
  return described;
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
  // The path is resolved once: every reload maps the same file, wherever
  // the module moved the current folder.
  Walker(const std::string& module, const Plan& plan)
      : module_given_(module), module_path_(host::absolute_path(module)), plan_(plan) {}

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
      // The file as the user named it.
      host::Error e = opened.error();
      if (e.file == module_path_) e.file = module_given_;
      if (error) *error = e.text();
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
    std::optional<SceneDescription> described = plan_scene(plan_, module_.scene);
    if (!described) {
      auto parsed = parse_scene(scene_text(plan_, {}, ""), "(soak round)", module_.scene);
      if (!parsed) return fail(error, "the round's scene is not valid: " + parsed.error().text());
      described = std::move(*parsed);
    }
    invariants_ = std::make_unique<TagInvariants>(*host_, ids_);
    // No one reads the names of the edits: a finding names its objects.
    host_->scene().journal().keep_names(false);
    std::optional<BuiltScene> built = build_scene(*host_, *described, module_);
    if (!built) return true;  // stopped: the finding says why
    scene_ = std::move(*built);
    go_to_frame(*host_, scene_, 0);
    if (!host_->stopped()) check_hierarchy(*host_, scene_.document);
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
    // The hierarchy where this step changed it: the whole of it is walked
    // once at the round's start and once at its end.
    if (!host_->stopped()) hierarchy_.check(*host_, scene_.document, journal.changes());
    // What lives changes only where a life ended.
    for (const host::Change& c : journal.changes()) {
      if (c.kind == host::ChangeKind::life_ended) live_known_ = false;
    }
    journal.clear();
    return finding();
  }

  // Ends the module: the host's end checks. The first finding, or nothing.
  std::optional<std::string> finish() {
    if (!host_->stopped() && invariants_) check_hierarchy(*host_, scene_.document);
    if (std::optional<std::string> f = finding()) return f;
    invariants_.reset();
    if (!host_->stopped()) session_->end();
    return finding();
  }

  // What the next step may pick from, read again after a step that ended a
  // life.
  const Live& live() const {
    Live& l = live_;
    if (live_known_) return l;
    live_known_ = true;
    l.objects.clear();
    l.tags.clear();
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
    *error = module_given_ + ": " + why;
    const std::vector<std::string> failed =
        host_ ? host_->failed_loads().lines() : std::vector<std::string>{};
    for (std::size_t i = 0; i < failed.size(); ++i)
      *error += (i ? "; " : "; failed loads: ") + failed[i];
    return false;
  }

  std::string module_given_;  // as the user named it, for the lines
  std::string module_path_;
  const Plan& plan_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::Session> session_;
  ModuleVocabulary module_;
  PoseParameters ids_;
  std::unique_ptr<TagInvariants> invariants_;
  BuiltScene scene_;
  ChangedHierarchy hierarchy_;
  mutable Live live_;
  mutable bool live_known_ = false;
};

// --- choosing steps --------------------------------------------------------------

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

// Chooses the next edit into `e`, a default Edit, where the round keeps it;
// returns the step it is one of (an index into soak_steps). An edit that
// cannot be made in the scene as it is becomes an advance.
std::size_t next_step(Random& r, const Walker& w, const Plan& plan, const SoakSettings& settings,
                      Edit& e) {
  const std::size_t chosen = pick_step(r);
  const SoakStep& step = soak_steps[chosen];
  e.kind = step.edit;
  const Live& live = w.live();
  const host::Scene& scene = w.scene();
  auto any_of = [&](const std::vector<int>& v) { return v[r.below(int(v.size()))]; };
  const bool needs_tag = e.kind != EditKind::advance && e.kind != EditKind::reparent &&
                         e.kind != EditKind::delete_object;
  if (live.objects.empty() || (needs_tag && live.tags.empty())) {
    e = Edit{};
    return 0;
  }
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
      // The descendants, looked for only when the choice may take one.
      std::vector<int> below;
      if (choice >= 15 && choice < 30) {
        for (int i : live.objects) {
          if (w.object(i) != own && inside(scene, w.object(i), own)) below.push_back(i);
        }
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
      // One walk up from each live object gives its level and how far below
      // `o` it lies (-1: outside o's subtree); the deepest of those below
      // gives the subtree's height, as its lists would.
      std::vector<std::pair<int, int>> placed;  // level, levels below o
      placed.reserve(live.objects.size());
      int height = 1;
      for (int i : live.objects) {
        int level = 0, below = -1;
        for (HostObject* p = w.object(i); p; p = scene.parent(p)) {
          if (p == o) below = level;
          ++level;
        }
        placed.emplace_back(level, below);
        height = std::max(height, below + 1);
      }
      std::vector<int> parents;
      for (std::size_t k = 0; k < live.objects.size(); ++k) {
        const auto [level, below] = placed[k];
        if (below < 0 && level + height <= settings.depth) parents.push_back(live.objects[k]);
      }
      if (!parents.empty() && !r.percent(20)) e.parent = name(any_of(parents));
      break;
    }
    case EditKind::move_tag:
      e.object = name(any_of(live.objects));
      break;
    case EditKind::delete_object:
      if (int(live.objects.size()) * 4 <= settings.objects * 3) {
        e = Edit{};
        return 0;
      }
      e.object = name(any_of(live.objects));
      break;
    default:
      break;
  }
  return chosen;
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

// How a candidate of the shrinker ended: its finding (or crash line) and
// the shape two endings of one fault share; the steps played before it,
// the failing one included, when known.
struct Verdict {
  std::string text;
  std::string shape;
  std::size_t at = 0;  // 0: not known; the candidate is kept whole
};
using Oracle = std::function<std::optional<Verdict>(const Plan&, const std::vector<Edit>&)>;

// The oracle of a finding: a fresh replay in this process.
Oracle replay_oracle(const std::string& module) {
  return [module](const Plan& plan, const std::vector<Edit>& steps) -> std::optional<Verdict> {
    const Replay r = replay(module, plan, steps);
    if (!r.finding) return std::nullopt;
    return Verdict{*r.finding, finding_shape(*r.finding), r.at};
  };
}

class Shrinker {
 public:
  Shrinker(Oracle oracle, Plan plan, std::vector<Edit> steps, std::string finding,
           std::string shape, std::size_t most_replays = 4000, double most_seconds = 0.0)
      : oracle_(std::move(oracle)),
        plan_(std::move(plan)),
        steps_(std::move(steps)),
        shape_(std::move(shape)),
        finding_(std::move(finding)),
        most_replays_(most_replays),
        most_seconds_(most_seconds),
        started_(std::chrono::steady_clock::now()) {}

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
  bool spent() const {
    if (replays_ >= most_replays_) return true;
    return most_seconds_ > 0.0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() >
               most_seconds_;
  }

  // Keeps the candidate when it still fails the same way, cut after the
  // step that fails.
  bool keep(const Plan& plan, std::vector<Edit> steps) {
    if (spent()) return false;
    ++replays_;
    const std::optional<Verdict> v = oracle_(plan, steps);
    if (!v || v->shape != shape_) return false;
    if (v->at != 0 && v->at < steps.size()) steps.resize(v->at);
    plan_ = plan;
    steps_ = std::move(steps);
    finding_ = v->text;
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

  Oracle oracle_;
  Plan plan_;
  std::vector<Edit> steps_;
  std::string shape_;
  std::string finding_;
  std::size_t most_replays_;
  double most_seconds_;
  std::chrono::steady_clock::time_point started_;
  std::size_t replays_ = 0;
};

void add_counters(SoakCounters& c, const TagInvariants* t) {
  if (!t) return;
  c.evaluations += t->evaluations();
  c.moves += t->moves();
  c.poses += t->poses();
  c.captures += t->captures();
}

// A finding's round shrunk, and the scene that shows it: where it is to be
// written and its text, played as run plays it. `failure.scene_path` stays
// empty until it is written.
struct ShrunkScene {
  SoakFailure failure;
  std::string path;
  std::string text;
};

ShrunkScene shrink_finding(const SoakSettings& settings, const Plan& plan, std::vector<Edit> steps,
                           const std::string& finding, std::int64_t round) {
  ShrunkScene out;
  SoakFailure& f = out.failure;
  f.round = round;
  f.finding = finding;
  f.round_steps = steps.size();
  Shrinker shrinker(replay_oracle(settings.module), plan, std::move(steps), finding,
                    finding_shape(finding));
  shrinker.run();
  f.shrunk_steps = shrinker.steps().size();
  f.finding_shrunk = shrinker.finding();
  f.replays = shrinker.replays();
  const std::string description = "soak --seed " + std::to_string(settings.seed) + ", round " +
                                  std::to_string(round) + ": " + std::to_string(f.round_steps) +
                                  " steps shrunk to " + std::to_string(f.shrunk_steps) +
                                  "; finding: " + f.finding_shrunk;
  out.text = scene_text(shrinker.plan(), shrinker.steps(), description);
  out.path = settings.failure_directory + "/soak-seed" + std::to_string(settings.seed) + "-round" +
             std::to_string(round) + ".json";
  // The scene as run plays it.
  host::Host h;
  RunSettings run;
  run_scene(h, settings.module, out.text, out.path, run);
  if (const host::Finding* first = h.findings().first()) f.replayed = first->text;
  return out;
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

namespace {

// The tag type to use: the module's first; the error when the module
// cannot be soaked.
std::optional<std::string> probe_tag_type(const SoakSettings& settings, std::string& tag_type) {
  Plan probe;
  Walker w(settings.module, probe);
  std::string error;
  if (!w.start(&error)) return error;
  if (w.module().scene.tag_types.empty()) {
    return settings.module + ": the module registered no tag type";
  }
  tag_type = w.module().scene.tag_types.front();
  // The rounds are scene files, which hold UTF-8 text only.
  if (valid_utf8(tag_type) != tag_type) {
    return settings.module + ": the module's tag type \"" + tag_type +
           "\" is not UTF-8 text, which a scene file cannot name";
  }
  return std::nullopt;
}

// Plays rounds from `first_round` on, counting into `result`, until the
// walk's steps are done, round `end_round` (0: none) is reached, a finding,
// or `seconds` (0: no limit) have passed since the start. Says in the
// child's progress which round it is in and how many of its steps were
// chosen. A finding's shrunk scene is written, or with `unwritten` handed
// back there.
void play_rounds(const SoakSettings& settings, const std::string& tag_type,
                 std::int64_t first_round, std::int64_t end_round, double seconds,
                 SoakResult& result, ShrunkScene* unwritten) {
  SoakCounters& c = result.counters;
  const auto started = std::chrono::steady_clock::now();
  std::optional<Progress> progress;
  if (settings.show_progress) progress.emplace("steps", settings.steps);
  for (std::int64_t round = first_round;
       c.steps < settings.steps && (end_round == 0 || round < end_round); ++round) {
    if (seconds > 0.0 && round > first_round &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >
            seconds) {
      break;
    }
    child_progress("round " + std::to_string(round) + " steps " + std::to_string(c.steps) +
                   " type " + tag_type);
    child_count(0);
    Random r(round_seed(settings.seed, round));
    const Plan plan = make_plan(r, settings, tag_type);
    const std::int64_t count = std::min<std::int64_t>(soak_round_steps, settings.steps - c.steps);
    std::vector<Edit> steps;
    steps.reserve(static_cast<std::size_t>(count));
    std::optional<std::string> finding;
    {
      Walker w(settings.module, plan);
      std::string error;
      if (!w.start(&error)) {
        result.error = error;
        return;
      }
      ++c.rounds;
      finding = w.finding();
      for (std::int64_t i = 0; i < count && !finding; ++i) {
        const std::size_t chosen = next_step(r, w, plan, settings, steps.emplace_back());
        ++c.steps;
        ++c.by_kind[chosen];
        child_count(static_cast<std::uint32_t>(i + 1));
        finding = w.apply(steps.back());
      }
      add_counters(c, w.invariants());
      child_count(ending_round | static_cast<std::uint32_t>(steps.size()));
      if (!finding) finding = w.finish();
    }
    if (progress) progress->update(c.steps);
    if (finding) {
      if (progress) progress->finish();
      ShrunkScene shrunk = shrink_finding(settings, plan, std::move(steps), *finding, round);
      shrunk.failure.step = c.steps;
      if (!unwritten)
        soak_jobs::write_failure_scene(shrunk.failure, shrunk.path, shrunk.text, settings.inputs);
      result.failure = shrunk.failure;
      if (unwritten) *unwritten = std::move(shrunk);
      return;
    }
  }
}

}  // namespace

SoakResult run_soak(const SoakSettings& settings) {
  SoakResult result;
  std::string tag_type;
  result.error = probe_tag_type(settings, tag_type);
  if (!result.error) play_rounds(settings, tag_type, 1, 0, 0.0, result, nullptr);
  return result;
}

// --- the walk in child processes --------------------------------------------------
//
// The parent never loads the module. A child plays rounds for about
// `span_seconds` ("soak-rounds") and hands back its counters, or a finding
// it shrank and wrote. A child that ends without a result (a crash, a
// time-out, a stop, the memory limit, an early exit) leaves its round and
// the count of that round's steps in its progress; a second child
// ("soak-failure") plays the round again up to that step, shrinks it by
// replaying candidates in children of its own ("soak-scene", a scene
// played as run plays it) and writes the scene.

namespace soak_jobs {

Json settings_json(const SoakSettings& s) {
  return {{"module", s.module},
          {"seed", s.seed},
          {"steps", s.steps},
          {"objects", s.objects},
          {"tags", s.tags},
          {"depth", s.depth},
          {"failure_directory", s.failure_directory}};
}

SoakSettings settings_of(const Json& j) {
  SoakSettings s;
  s.module = j.at("module").get<std::string>();
  s.seed = j.at("seed").get<std::uint64_t>();
  s.steps = j.at("steps").get<std::int64_t>();
  s.objects = j.at("objects").get<int>();
  s.tags = j.at("tags").get<int>();
  s.depth = j.at("depth").get<int>();
  s.failure_directory = j.at("failure_directory").get<std::string>();
  s.inputs = module_inputs(s.module);
  return s;
}

// Texts the module can make long, cut for a child's result.
std::string bounded(const std::string& text) {
  constexpr std::size_t most = 4096;
  return text.size() > most ? text.substr(0, most) + "..." : text;
}

std::string json_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json counters_json(const SoakCounters& c) {
  return {{"steps", c.steps},      {"rounds", c.rounds},
          {"by_kind", c.by_kind},  {"evaluations", c.evaluations},
          {"moves", c.moves},      {"poses", c.poses},
          {"captures", c.captures}};
}

void add_counters_of(SoakCounters& c, const Json& j) {
  c.steps = j.at("steps").get<std::int64_t>();
  c.rounds += j.at("rounds").get<std::int64_t>();
  const std::vector<std::int64_t> kinds = j.at("by_kind").get<std::vector<std::int64_t>>();
  for (std::size_t i = 0; i < c.by_kind.size() && i < kinds.size(); ++i) c.by_kind[i] += kinds[i];
  c.evaluations += j.at("evaluations").get<std::int64_t>();
  c.moves += j.at("moves").get<std::int64_t>();
  c.poses += j.at("poses").get<std::int64_t>();
  c.captures += j.at("captures").get<std::int64_t>();
}

Json failure_json(const SoakFailure& f) {
  return {{"round", f.round},
          {"step", f.step},
          {"finding", bounded(f.finding)},
          {"round_steps", f.round_steps},
          {"shrunk_steps", f.shrunk_steps},
          {"shrunk_finding", bounded(f.finding_shrunk)},
          {"scene", f.scene_path},
          {"write_error", bounded(f.write_error)},
          {"run_finding", bounded(f.replayed)},
          {"replays", f.replays}};
}

SoakFailure failure_of(const Json& j) {
  SoakFailure f;
  f.round = j.at("round").get<std::int64_t>();
  f.step = j.at("step").get<std::int64_t>();
  f.finding = j.at("finding").get<std::string>();
  f.round_steps = j.at("round_steps").get<std::size_t>();
  f.shrunk_steps = j.at("shrunk_steps").get<std::size_t>();
  f.finding_shrunk = j.at("shrunk_finding").get<std::string>();
  f.scene_path = j.at("scene").get<std::string>();
  f.write_error = j.at("write_error").get<std::string>();
  f.replayed = j.at("run_finding").get<std::string>();
  f.replays = j.at("replays").get<std::size_t>();
  return f;
}

void write_failure_scene(SoakFailure& f, const std::string& path, const std::string& text,
                         const std::vector<std::string>& inputs) {
  if (auto written = write_file(path, text, inputs); !written) {
    f.write_error = written.error().text();
  } else {
    f.scene_path = path;
  }
}

}  // namespace soak_jobs

namespace {

using namespace soak_jobs;

// soak-rounds: {settings, first_round, end_round, steps, seconds} -> {error}
// or {counters, tag_type, failure, scene: {path, text}}.
std::string rounds_job(const std::string& input) {
  const Json in = Json::parse(input);
  const SoakSettings settings = settings_of(in.at("settings"));
  const std::int64_t first_round = in.at("first_round").get<std::int64_t>();
  SoakResult result;
  result.counters.steps = in.at("steps").get<std::int64_t>();
  child_progress("round " + std::to_string(first_round) + " steps " +
                 std::to_string(result.counters.steps));
  std::string tag_type;
  result.error = probe_tag_type(settings, tag_type);
  // The finding's scene is written by the parent, which knows whether a
  // round below this child's failed too.
  ShrunkScene shrunk;
  if (!result.error) {
    play_rounds(settings, tag_type, first_round, in.value("end_round", std::int64_t(0)),
                in.at("seconds").get<double>(), result, &shrunk);
  }
  Json out;
  if (result.error) {
    // Escaped here: a byte that is not UTF-8 (a module's name) would not
    // survive the JSON, and escaping twice changes nothing.
    out["error"] = bounded(printable(*result.error));
  } else {
    out["counters"] = counters_json(result.counters);
    out["tag_type"] = tag_type;
    if (result.failure) {
      out["failure"] = failure_json(*result.failure);
      out["scene"] = {{"path", shrunk.path}, {"text", shrunk.text}};
    }
  }
  return json_text(out);
}

// soak-scene: {module, scene} -> the first finding of the scene played as
// run plays it ("" when none).
std::string scene_job(const std::string& input) {
  const Json in = Json::parse(input);
  host::Host h;
  watch_host(h);
  run_scene(h, in.at("module").get<std::string>(), in.at("scene").get<std::string>(),
            "(soak scene)", {});
  const host::Finding* first = h.findings().first();
  return first ? bounded(first->text) : std::string();
}

// A child's line without its last host call: what the endings of one fault
// share.
std::string ending_shape(const std::string& line) {
  for (const char* tail : {"; last host call ", "; before any host call"}) {
    const std::size_t at = line.find(tail);
    if (at != std::string::npos) return finding_shape(line.substr(0, at));
  }
  return finding_shape(line);
}

// The round played again up to the step it failed at: its plan and the
// steps chosen, the failing one last and not played. `count`: the steps
// chosen when the child failed, with ending_round when it failed in the
// module's end.
struct Regenerated {
  Plan plan;
  std::vector<Edit> steps;
  std::optional<std::string> error;
};

Regenerated regenerate(const SoakSettings& settings, const std::string& tag_type,
                       std::int64_t round, std::uint32_t count) {
  Regenerated out;
  Random r(round_seed(settings.seed, round));
  // The module failed before it named its tag type: a scene without tags.
  SoakSettings plain = settings;
  if (tag_type.empty()) plain.tags = 0;
  out.plan = make_plan(r, plain, tag_type);
  const bool ending = (count & ending_round) != 0;
  const std::uint32_t chosen = count & ~ending_round;
  if (chosen == 0) return out;
  Walker w(settings.module, out.plan);
  std::string error;
  if (!w.start(&error)) {
    out.error = error;
    return out;
  }
  for (std::uint32_t i = 0; i < chosen; ++i) {
    next_step(r, w, out.plan, settings, out.steps.emplace_back());
    if (i + 1 < chosen || ending) w.apply(out.steps.back());
  }
  return out;
}

// soak-failure: {settings, tag_type, round, count, line, shrink,
// replay_seconds} -> {scene, write_error, round_steps, shrunk_steps,
// replays}, or {error} when the round cannot be played again.
std::string failure_job(const std::string& input) {
  const Json in = Json::parse(input);
  const SoakSettings settings = settings_of(in.at("settings"));
  const std::string tag_type = in.at("tag_type").get<std::string>();
  const std::int64_t round = in.at("round").get<std::int64_t>();
  const std::string line = in.at("line").get<std::string>();
  const double replay_seconds = in.at("replay_seconds").get<double>();
  Regenerated g = regenerate(settings, tag_type, round, in.at("count").get<std::uint32_t>());
  Json out;
  out["round_steps"] = g.steps.size();
  if (g.error) {
    out["error"] = bounded(*g.error);
    return json_text(out);
  }
  const std::string program = host::path_text(executable_path());
  std::size_t replays = 0;
  auto play = [&](const Plan& plan, const std::vector<Edit>& steps) {
    ChildRun run;
    run.timeout_seconds = replay_seconds;
    ++replays;
    const Json scene = {{"module", settings.module}, {"scene", scene_text(plan, steps, "")}};
    return isolated_job(program, "soak-scene", json_text(scene), run);
  };
  Plan plan = g.plan;
  std::vector<Edit> steps = g.steps;
  if (in.at("shrink").get<bool>()) {
    Oracle oracle = [&](const Plan& p, const std::vector<Edit>& e) -> std::optional<Verdict> {
      const JobEnd end = play(p, e);
      if (end.result) return std::nullopt;
      return Verdict{end.line, ending_shape(end.line), 0};
    };
    Shrinker shrinker(oracle, plan, steps, line, ending_shape(line), 300, 30.0);
    shrinker.run();
    plan = shrinker.plan();
    steps = shrinker.steps();
  }
  out["shrunk_steps"] = steps.size();
  out["replays"] = replays;
  const std::string description = "soak --seed " + std::to_string(settings.seed) + ", round " +
                                  std::to_string(round) + ": " + std::to_string(g.steps.size()) +
                                  " steps shrunk to " + std::to_string(steps.size()) + "; " +
                                  in.at("line").get<std::string>();
  const std::string path = settings.failure_directory + "/soak-seed" +
                           std::to_string(settings.seed) + "-round" + std::to_string(round) +
                           ".json";
  if (auto written = write_file(path, scene_text(plan, steps, description), settings.inputs);
      !written) {
    out["write_error"] = bounded(written.error().text());
  } else {
    out["scene"] = path;
  }
  return json_text(out);
}

[[maybe_unused]] const bool jobs_added = [] {
  add_child_job("soak-rounds", rounds_job);
  add_child_job("soak-scene", scene_job);
  add_child_job("soak-failure", failure_job);
  return true;
}();

}  // namespace

}  // namespace tool

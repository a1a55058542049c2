#include "steady_floor.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "abi/host_services.h"
#include "description/Ttolvane.h"

namespace steady_floor {
namespace {

// A handle is an index + 1 into its array; 0 is none.
using Handle = std::uint32_t;

struct Tag {
  Handle target;  // the link in the tag's parameters
  std::int32_t pose_switch;
  float pose_frame;
  Vector position;
  Vector rotation;
};

struct Object {
  Handle parent;
};

struct Document {
  FrameTime time;
  std::int32_t fps;
};

// A container the evaluation builds and destroys on its own stack.
struct Slot {
  FrameTime time;
  std::int32_t fps;
  bool live;
};

// Flat arrays and their sizes, where a service finds them at once.
struct World {
  Tag* tags;
  Object* objects;
  Document* documents;
  Slot* slots;
  Handle tag_count, object_count, document_count, slot_count;
  std::int64_t out_of_bounds;
  std::int64_t settled;  // evaluations that found their object under its target
  std::int64_t sink;
};

World world{};  // the services' way in

// True when `h` is one of `count` records; counts the fault otherwise.
inline bool in_bounds(Handle h, Handle count) {
  if (h - 1 < count) return true;
  ++world.out_of_bounds;
  return false;
}

// The services, one per call the module makes.
Handle node_get_data(Handle tag) { return in_bounds(tag, world.tag_count) ? tag : 0; }

Handle container_get_link(Handle data, std::int32_t id, Handle document) {
  if (!in_bounds(data, world.tag_count) || !in_bounds(document, world.document_count)) return 0;
  const Handle target = id == PARAM_TARGET ? world.tags[data - 1].target : 0;
  return in_bounds(target, world.object_count) ? target : 0;
}

void container_init(Handle slot) {
  if (in_bounds(slot, world.slot_count)) world.slots[slot - 1].live = true;
}

void document_get_data(Handle document, Handle slot) {
  if (!in_bounds(document, world.document_count) || !in_bounds(slot, world.slot_count)) return;
  Slot& s = world.slots[slot - 1];
  s.time = world.documents[document - 1].time;
  s.fps = world.documents[document - 1].fps;
}

// The presence test of a read: every id a steady evaluation reads is there.
std::int32_t container_find(Handle container, std::int32_t id) {
  return in_bounds(container, world.tag_count) || in_bounds(container, world.slot_count) ? id : -1;
}

const FrameTime* container_get_time(FrameTime* result, Handle slot, std::int32_t) {
  if (!in_bounds(slot, world.slot_count)) return nullptr;
  *result = world.slots[slot - 1].time;
  return result;
}

std::int32_t container_get_long(Handle slot, std::int32_t) {
  return in_bounds(slot, world.slot_count) ? world.slots[slot - 1].fps : 0;
}

void container_free(Handle slot) {
  if (in_bounds(slot, world.slot_count)) world.slots[slot - 1].live = false;
}

std::int32_t container_get_int(Handle data, std::int32_t) {
  return in_bounds(data, world.tag_count) ? world.tags[data - 1].pose_switch : 0;
}

float container_get_real(Handle data, std::int32_t) {
  return in_bounds(data, world.tag_count) ? world.tags[data - 1].pose_frame : 0.0f;
}

const Vector* container_get_vector(Vector* result, Handle data, std::int32_t id) {
  if (!in_bounds(data, world.tag_count)) return nullptr;
  const Tag& t = world.tags[data - 1];
  *result = id == PARAM_POSE_POSITION ? t.position : t.rotation;
  return result;
}

Handle list_get_up(Handle object) {
  return in_bounds(object, world.object_count) ? world.objects[object - 1].parent : 0;
}

struct Services {
  Handle (*node_get_data)(Handle);
  Handle (*container_get_link)(Handle, std::int32_t, Handle);
  void (*container_init)(Handle);
  void (*document_get_data)(Handle, Handle);
  std::int32_t (*container_find)(Handle, std::int32_t);
  const FrameTime* (*container_get_time)(FrameTime*, Handle, std::int32_t);
  std::int32_t (*container_get_long)(Handle, std::int32_t);
  void (*container_free)(Handle);
  std::int32_t (*container_get_int)(Handle, std::int32_t);
  float (*container_get_real)(Handle, std::int32_t);
  const Vector* (*container_get_vector)(Vector*, Handle, std::int32_t);
  Handle (*list_get_up)(Handle);
};

Services services{node_get_data,     container_get_link, container_init,       document_get_data,
                  container_find,    container_get_time, container_get_long,   container_free,
                  container_get_int, container_get_real, container_get_vector, list_get_up};

// The evaluation as the module makes it: the same services in the same
// order, each result used as the module uses it.
std::int32_t evaluate(Handle tag, Handle document, Handle object) {
  const Services& s = services;
  const Handle data = s.node_get_data(tag);
  const Handle target = s.container_get_link(data, PARAM_TARGET, document);
  if (!target) return 0;
  const Handle slot = 1;  // the module's own container, on its stack
  s.container_init(slot);
  s.document_get_data(document, slot);
  FrameTime time{};
  if (s.container_find(slot, entry::DOCUMENT_DATA_TIME) != -1) {
    const FrameTime* t = s.container_get_time(&time, slot, entry::DOCUMENT_DATA_TIME);
    if (t) time = *t;
  }
  s.container_free(slot);
  s.container_init(slot);
  s.document_get_data(document, slot);
  std::int32_t fps = 0;
  if (s.container_find(slot, entry::DOCUMENT_DATA_FRAME_RATE) != -1)
    fps = s.container_get_long(slot, entry::DOCUMENT_DATA_FRAME_RATE);
  s.container_free(slot);
  std::int32_t pose_switch = 0;
  if (s.container_find(data, PARAM_POSE_SWITCH) != -1)
    pose_switch = s.container_get_int(data, PARAM_POSE_SWITCH);
  float pose_frame = 0.0f;
  if (s.container_find(data, PARAM_POSE_FRAME) != -1)
    pose_frame = s.container_get_real(data, PARAM_POSE_FRAME);
  Vector position{}, rotation{}, result{};
  if (s.container_find(data, PARAM_POSE_POSITION) != -1)
    position = *s.container_get_vector(&result, data, PARAM_POSE_POSITION);
  if (s.container_find(data, PARAM_POSE_ROTATION) != -1)
    rotation = *s.container_get_vector(&result, data, PARAM_POSE_ROTATION);
  // What the module computes from the values: not the host's part, so only
  // kept alive here.
  world.sink += time.numerator + fps + std::int32_t(pose_frame + position.x + rotation.x);
  if (pose_switch == 1) return 0;  // a steady pass has no pose to put back
  if (s.list_get_up(object) == target) ++world.settled;
  return 0;
}

std::int32_t (*evaluation_entry)(Handle, Handle, Handle) = evaluate;

// The records of the pass that runs now.
std::vector<Tag> tags;
std::vector<Object> objects;
std::vector<Document> documents;
std::vector<Slot> slots;

}  // namespace

// Tag i sits on object i + 2, which is already under object 1, its target.
Pass::Pass(std::int64_t count) : tags_(count) {
  documents.assign(1, {FrameTime{0, 1}, 30});
  slots.assign(1, {});
  objects.assign(1, {0});
  tags.clear();
  for (std::int64_t i = 0; i < count; ++i) {
    objects.push_back({1});
    tags.push_back({1, 0, 0.0f, Vector{float(i), 0.0f, 0.0f}, Vector{}});
  }
  world = World{tags.data(),
                objects.data(),
                documents.data(),
                slots.data(),
                Handle(tags.size()),
                Handle(objects.size()),
                Handle(documents.size()),
                Handle(slots.size()),
                0,
                0,
                0};
  // The tables are filled at run time as far as the compiler knows, so no
  // call is inlined.
  benchmark::DoNotOptimize(&services);
  benchmark::DoNotOptimize(&evaluation_entry);
}

Pass::~Pass() = default;

void Pass::run() {
  const Handle document = 1;
  for (std::int64_t i = 0; i < tags_; ++i) {
    const Handle tag = Handle(i + 1);
    evaluation_entry(tag, document, Handle(i + 2));
  }
  ++passes_;
}

std::string Pass::fault() const {
  const std::int64_t evaluations = passes_ * tags_;
  if (world.out_of_bounds) return std::to_string(world.out_of_bounds) + " handles out of bounds";
  if (world.settled != evaluations) return "an evaluation did not find its object settled";
  return {};
}

}  // namespace steady_floor

// A tag module written apart from Tolvane's own sources, on the same
// boundary: the same tag (target, stored pose, capture button), its own
// code. Built sound and once per fault of INDEPENDENT_FAULT; validate alone
// must tell each faulty build from the sound one.
#include <cmath>
#include <cstdint>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"
#include "description/Ttolvane.h"
#include "fpu_guard.h"

// Each value is compared with INDEPENDENT_FAULT in ordinary expressions, so every build compiles
// both sides of a choice. With 0 the == tests are all false and the != tests all true, which gives
// the sound behaviour; a new fault therefore needs a non-zero number of its own.
#define FAULT_NONE 0
#define FAULT_FIXED_ARGUMENT 1  // document_get_data with 1 as its second argument
#define FAULT_RESULT_VARIANT 2  // any positive bitmap_load answer taken as loaded
#define FAULT_ROUNDING_POINT 3  // the frame from the unrounded product of rate and time
#define FAULT_CALL_ORDER 4      // the world matrix read after the object left the hierarchy
#define FAULT_DEFAULT 5         // an absent pose switch read as on
#define FAULT_FAILURE_LEAK 6    // a failed description registration keeps the icon's bitmap
#define FAULT_FALSE_SUCCESS 7   // message 1 answers success whatever the resources did
#define FAULT_ONCE 8            // only the first start registers the tag type
#define FAULT_NULL_INSTANCE 9   // without a block from host_alloc, a static instance
#define FAULT_NULL_BITMAP 10    // without a bitmap from bitmap_alloc, the load all the same
#define FAULT_NULL_LINK 11      // without a target, the object is moved all the same
#define FAULT_NULL_FOLDER 12    // without a block from filename_alloc, the folder kept all the same
#define FAULT_FIND_NOT_NEGATIVE 13  // an id taken as present only at a position of 0 or more

#ifndef INDEPENDENT_FAULT
#error "INDEPENDENT_FAULT must name the fault of this build"
#endif

namespace {

// The ids are those of the description this module registers, which it
// shares with Tolvane's res/ folder.
constexpr std::int32_t tag_id = Ttolvane;
constexpr std::int32_t target = PARAM_TARGET, pose_on = PARAM_POSE_SWITCH,
                       pose_position = PARAM_POSE_POSITION, pose_rotation = PARAM_POSE_ROTATION,
                       pose_frame = PARAM_POSE_FRAME, capture = PARAM_CAPTURE_POSE;

// Set by the first ACTION_LOAD and read again by every host<>() call, so nothing here that wraps a
// host call may run or be constructed before that load.
const HostServices* services = nullptr;
// Balances ACTION_LOAD against ACTION_END: only the load that makes it 1 stores the table and the
// path, and only the end that brings it back to 0 frees what was kept.
int loads = 0;
// Zero-terminated by ACTION_LOAD; module_folder works the folder out of it anew on each call.
char module_file[1024];
HostResource* resources = nullptr;
// Set before the attempt, not after a success, so a load that failed is not tried again and later
// messages repeat the first result.
bool resources_tried = false;
FilenameStorage* kept_folder = nullptr;  // the folder the resources came from, on the heap

// The first pair of parentheses at a call site fetches the entry from the current table with its
// own type, the second calls it: host<entry::host_free>()(block).
template <typename E>
typename E::type host() {
  return entry_of<E>(services);
}

// Ties string_init and string_free to a scope, so early returns release the string too. Hand it on
// through get() or by reference: an implicit copy would add a string_free that has no string_init
// of its own.
class Text {
 public:
  explicit Text(const char* text) {
    host<entry::string_init>()(&s_);
    host<entry::string_set_text>()(&s_, text, -1, 0);
  }
  ~Text() { host<entry::string_free>()(&s_); }
  StringStorage* get() { return &s_; }

 private:
  StringStorage s_;
};

// The same scope rule as Text, for a filename: it is usable from construction on and released at
// the end of the block, so a result that must outlive the block has to be copied out with
// filename_copy.
class Path {
 public:
  Path() { host<entry::filename_init>()(&f_); }
  ~Path() { host<entry::filename_free>()(&f_); }
  FilenameStorage* get() { return &f_; }
  // The host joins two filenames, not a filename and a text, so the part is first made a string
  // and then a filename of its own. Each call adds one part; load_icon calls it twice to get from
  // the folder to the icon.
  void append(const char* part) {
    Text t(part);
    Path p;
    host<entry::filename_set_string>()(p.get(), t.get());
    host<entry::filename_append>()(&f_, p.get());
  }

 private:
  FilenameStorage f_;
};

// The folder of the module file, into `out`; false when the host has none.
bool module_folder(Path& out) {
  Text t(module_file);
  Path file;
  host<entry::filename_set_string>()(file.get(), t.get());
  FilenameStorage* folder = host<entry::filename_directory>()(file.get());
  if (!folder) return false;
  // filename_copy takes the source first and the destination second, the other way round from
  // filename_set_string and filename_append. The copy has to come before the delete, because the
  // folder returned by the host is released here.
  host<entry::filename_copy>()(folder, out.get());
  host<entry::filename_delete>()(folder);
  return true;
}

class Data {
 public:
  Data() { host<entry::container_init>()(&c_, -1); }
  ~Data() { host<entry::container_free>()(&c_); }
  ContainerStorage* get() { return &c_; }

 private:
  ContainerStorage c_;
};

// In the sound build only the answer -1 means absent. Any other position, a negative one such as
// -5 included, counts as present.
bool present(const ContainerStorage* c, std::int32_t id) {
  const std::int32_t found = host<entry::container_find>()(c, id);
  return INDEPENDENT_FAULT == FAULT_FIND_NOT_NEGATIVE ? found >= 0 : found != -1;
}

Vector vector_or_zero(const ContainerStorage* c, std::int32_t id) {
  if (!present(c, id)) return Vector{0.0f, 0.0f, 0.0f};
  Vector storage;
  // The value is copied through the pointer the host returns, while `storage` is still alive;
  // nothing here relies on that pointer being the address of `storage`.
  return *host<entry::container_get_vector>()(&storage, c, id);
}

// Each use marks a place where a double is rounded to single precision. Adding, dropping or moving
// one changes the last bits of matrices and angles, and can change a frame number.
float f32(double v) { return static_cast<float>(v); }

// Multiplies rate by the time's numerator, rounds to float, floors, and divides by the floored
// denominator. A document without a time or a rate gives frame 0 through the starting values. With
// rate 30 and time 5/2 the product is 150, the divisor 2 and the frame 75.
std::int32_t current_frame(HostDocument* doc) {
  FrameTime time{0.0f, 1.0f};
  std::int32_t rate = 0;
  {
    Data d;
    host<entry::document_get_data>()(doc, 0, d.get());
    if (present(d.get(), entry::DOCUMENT_DATA_TIME)) {
      FrameTime storage;
      time = *host<entry::container_get_time>()(&storage, d.get(), entry::DOCUMENT_DATA_TIME);
    }
  }
  {
    Data d;
    host<entry::document_get_data>()(doc, INDEPENDENT_FAULT == FAULT_FIXED_ARGUMENT ? 1 : 0,
                                     d.get());
    if (present(d.get(), entry::DOCUMENT_DATA_FRAME_RATE)) {
      rate = host<entry::container_get_long>()(d.get(), entry::DOCUMENT_DATA_FRAME_RATE);
    }
  }
  const double product = double(float(rate)) * double(time.numerator);
  // The rounding to float must come before the floor. At rate 25 and numerator 0.04f the product
  // is about 0.99999998: rounded it becomes 1.0 and gives frame 1, unrounded it would floor to 0.
  const double p = INDEPENDENT_FAULT == FAULT_ROUNDING_POINT ? product : double(f32(product));
  const double d = std::floor(double(time.denominator));
  // A denominator from 0 up to but not including 1 floors to 0, and the answer is then frame 0
  // instead of a division by zero.
  if (d == 0.0) return 0;
  return static_cast<std::int32_t>(std::trunc(std::floor(p) / d));
}

// Builds the three axes from angles in radians: x turns v3 sideways, y lifts it, z rolls v1 and v2
// about it. Zero angles give the identity axes, and `off` stays zero for the caller to fill. The
// sines, cBr and t are rounded to float before the sums while cH, cP and u stay double; that mix
// decides the last bits of the result.
Matrix rotation(const Vector& hpb) {
  const double sH = f32(std::sin(double(hpb.x))), cH = std::cos(double(hpb.x));
  const double sP = f32(std::sin(double(hpb.y))), cP = std::cos(double(hpb.y));
  const double sB = f32(std::sin(double(hpb.z))), cB = std::cos(double(hpb.z));
  const double cBr = f32(cB), t = f32(sB * sP), u = cB * sP;
  Matrix m{};
  m.v1 = {f32(cBr * cH - t * sH), f32(-(sB * cP)), f32(t * cH + cBr * sH)};
  m.v2 = {f32(u * sH + sB * cH), f32(cBr * cP), f32(sB * sH - u * cH)};
  m.v3 = {f32(-(cP * sH)), f32(sP), f32(cP * cH)};
  return m;
}

// A vector of length zero comes back as zero instead of being divided by its length; otherwise
// each component is rounded to float once, after the scaling.
Vector unit(const Vector& v) {
  const double len = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
  if (len == 0.0) return {0.0f, 0.0f, 0.0f};
  const double r = 1.0 / len;
  return {f32(v.x * r), f32(v.y * r), f32(v.z * r)};
}

// The inverse of rotation(): heading and pitch come from v3, bank from v1. message_body stores its
// result and evaluate_body feeds it back to rotation(), so the two must keep the same sign
// conventions. Negative angles are not returned for heading and bank; a heading of -0.5 comes back
// as about 5.783.
Vector angles(const Matrix& m) {
  constexpr float half_pi = 1.5707963705062866f;
  constexpr float pi32 = 3.1415927410125732f;
  constexpr double pi = 3.141592653589793, two_pi = 6.283185307179586;
  const Vector& a = m.v1;
  const Vector& c = m.v3;
  const float L = f32(std::sqrt(double(c.x) * c.x + double(c.z) * c.z));
  const Vector n = unit(a);
  // Here v3 points almost straight up or down, and heading and bank turn about the same line.
  // Heading is set to 0 and the whole turn goes into bank. acos only covers 0 to pi, so the sign
  // of a.z picks the other half: looking up with v1 = (0, 0, -1), b is pi/2 and the bank becomes
  // 3pi/2.
  if (L < 1e-5) {
    const double b = n.x >= 1.0f ? 0.0 : n.x <= -1.0f ? double(pi32) : std::acos(double(n.x));
    const bool up = c.y > 0.0f;
    const bool wrap = up ? a.z < 0.0f : a.z > 0.0f;
    return {0.0f, up ? half_pi : -half_pi, wrap ? f32(two_pi - b) : f32(b)};
  }
  const double q = double(c.x) / double(L);
  const float s = f32(q);
  double h;
  // asin alone covers half a turn, so the sign of c.z decides whether the heading lies around 0 or
  // around pi. The comparisons with 1 and -1 keep the argument inside asin's domain. For v3 = (-1,
  // 0, 0) the second branch gives pi - pi/2, a heading of pi/2.
  if (c.z > 0.0f) {
    h = q >= 1.0 ? -double(half_pi) : s <= -1.0f ? double(half_pi) : -std::asin(double(s));
  } else {
    h = pi + (q >= 1.0 ? double(half_pi) : s <= -1.0f ? -double(half_pi) : std::asin(double(s)));
  }
  float H = f32(h);
  if (H < 0.0f) H = f32(H + two_pi);
  const float P = f32(std::atan(double(c.y) / double(L)));
  // (cos H, 0, sin H) is where v1 points at bank 0, so its dot product with the unit v1 is the
  // cosine of the bank. The sign is lost in acos and comes back from a.y, which is positive just
  // when the sine of the bank is negative.
  const float k = f32(std::cos(double(H)) * n.x + std::sin(double(H)) * n.z);
  const double b = k >= 1.0f ? 0.0 : k <= -1.0f ? double(pi32) : std::acos(double(k));
  return {H, P, a.y > 0.0f ? f32(two_pi - b) : f32(b)};
}

// What one tag remembers between calls: the object of its latest evaluation, not owned here. A
// message brings no object with it, so the capture button depends on this pointer.
struct Instance {
  HostObject* seen;
};

TagInstance* TOLVANE_CDECL make_instance() {
  void* block = host<entry::host_alloc>()(sizeof(Instance), __LINE__, "independent");
  if (!block && INDEPENDENT_FAULT == FAULT_NULL_INSTANCE) {
    static Instance spare;
    block = &spare;
  }
  if (!block) return nullptr;
  // The block is used as the host gave it, with no constructor run, so the pointer must be cleared
  // by hand; message_body takes null as "not evaluated yet".
  static_cast<Instance*>(block)->seen = nullptr;
  return static_cast<TagInstance*>(block);
}

void TOLVANE_CDECL drop_instance(TagInstance* instance) {
  if (instance) host<entry::host_free>()(instance);
}

// Puts the stored pose back when its frame is current, then moves the object under the target
// without changing its world matrix. Every path returns 0. Being noinline, the arithmetic stays in
// a call of its own, made while the FpuGuard of evaluate is alive.
__attribute__((noinline)) std::int32_t evaluate_body(TagInstance* self, HostNode* tag,
                                                     HostDocument* doc, HostObject* object) {
  // Recorded before any early return, so that a pose can be captured even while the tag has no
  // target.
  reinterpret_cast<Instance*>(self)->seen = object;
  ContainerStorage* p = host<entry::node_get_data>()(tag);
  HostObject* goal = host<entry::container_get_link>()(p, target, doc, 0);
  if (!goal && INDEPENDENT_FAULT != FAULT_NULL_LINK) return 0;
  const std::int32_t frame = current_frame(doc);
  const std::int32_t on = present(p, pose_on) ? host<entry::container_get_int>()(p, pose_on)
                          : INDEPENDENT_FAULT == FAULT_DEFAULT ? 1
                                                               : 0;
  const float stored =
      present(p, pose_frame) ? host<entry::container_get_real>()(p, pose_frame) : 0.0f;
  const Vector position = vector_or_zero(p, pose_position);
  const Vector turn = vector_or_zero(p, pose_rotation);
  // The range test comes first because converting a double that does not fit into int32 is
  // undefined; NaN fails it too. The fraction is then dropped, so a stored 12.9 matches frame 12.
  const bool frame_matches = std::fabs(double(stored)) < 2147483647.0 &&
                             static_cast<std::int32_t>(std::trunc(double(stored))) == frame;
  // Only the value 1 switches the pose on. It is applied before the world matrix is read further
  // down, so the move under the target carries the restored pose along.
  if (on == 1 && frame_matches) {
    Matrix pose = rotation(turn);
    pose.off = position;
    host<entry::object_set_world_matrix>()(object, &pose, 1);
  }
  // Once the object is a direct child of the target nothing is moved again, so repeated
  // evaluations leave the hierarchy alone.
  if (host<entry::list_get_up>()(object) == goal) return 0;
  // Walks from the target up to the root. Meeting the object means that it is the target itself or
  // one of its ancestors, and inserting it there would close the hierarchy into a loop.
  for (HostNode* n = goal; n; n = host<entry::list_get_up>()(n)) {
    if (n == object) return 0;
  }
  Matrix storage;
  Matrix world;
  if (INDEPENDENT_FAULT == FAULT_CALL_ORDER) {
    host<entry::list_remove>()(object);
    world = *host<entry::object_get_world_matrix>()(&storage, object);
  } else {
    // The world matrix depends on the parents, so it is copied out while the old ones still apply;
    // after list_insert_under it is written back, and the object stays where it was under its new
    // parent.
    world = *host<entry::object_get_world_matrix>()(&storage, object);
    host<entry::list_remove>()(object);
  }
  host<entry::list_insert_under>()(object, goal);
  host<entry::object_set_world_matrix>()(object, &world, 1);
  return 0;
}

std::int32_t TOLVANE_MEMBER_CALL evaluate(TagInstance* self, HostNode* tag, HostDocument* doc,
                                          HostObject* object, Word, Word, Word) {
  fixture::FpuGuard guard;
  return evaluate_body(self, tag, doc, object);
}

// The description library, found once and kept.
const LibraryTable* library(std::int32_t needed) {
  static const LibraryTable* table = nullptr;
  if (!table) {
    HostPlugin* plugin =
        host<entry::host_find_plugin>()(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY);
    if (!plugin) return nullptr;
    std::int32_t first = 0, second = 0;
    if (!host<entry::host_plugin_query>()(plugin, &first, &second, &table) || !table) {
      // The query may have written to `table` before it failed, so it is cleared and the next call
      // searches again. Only a successful query is kept.
      table = nullptr;
      return nullptr;
    }
  }
  // The int32 at byte 4 is compared with the offset of the entry wanted, on each call, so one
  // entry may be refused while another of the same table is usable. memcpy reads it without
  // assuming alignment or type.
  std::int32_t size;
  __builtin_memcpy(&size, reinterpret_cast<const char*>(table) + 4, sizeof size);
  return size >= needed ? table : nullptr;
}

// Acts only on the capture button: the world matrix of the object last evaluated is split into a
// position and angles and written to the tag's container. Every other message, and every step that
// yields nothing, ends in the same answer 1 with the container untouched. The pose switch and
// frame are not written here.
__attribute__((noinline)) std::int32_t message_body(TagInstance* self, HostNode* tag,
                                                    std::int32_t type, void* data) {
  if (type != MESSAGE_DESCRIPTION_COMMAND) return 1;
  ContainerStorage* p = host<entry::node_get_data>()(tag);
  using Level = description_library_entry::descid_level;
  const LibraryTable* table = library(Level::offset);
  auto level = table ? reinterpret_cast<Level::type>(library_entry(table, Level::offset)) : nullptr;
  const LevelRecord* pressed = level ? level(static_cast<const HostDescId*>(data), 0) : nullptr;
  if (!pressed || pressed->id != capture) return 1;
  HostObject* seen = reinterpret_cast<Instance*>(self)->seen;
  if (!seen) return 1;
  Matrix storage;
  // One copy of the matrix serves both values, so the position and the rotation belong to the same
  // moment.
  const Matrix world = *host<entry::object_get_world_matrix>()(&storage, seen);
  const Vector turn = angles(world);
  host<entry::container_set_vector>()(p, pose_position, &world.off);
  host<entry::container_set_vector>()(p, pose_rotation, &turn);
  return 1;
}

std::int32_t TOLVANE_MEMBER_CALL message(TagInstance* self, HostNode* tag, std::int32_t type,
                                         void* data) {
  fixture::FpuGuard guard;
  return message_body(self, tag, type, data);
}

// The record's other operations answer as a tag that does nothing more.
std::int32_t TOLVANE_MEMBER_CALL yes_1(TagInstance*, Word) { return 1; }
// The number in these names counts the Word arguments after the instance. It has to match the slot
// the function is assigned to in start(), and the prefix tells whether it answers 1, 0 or nothing.
void TOLVANE_MEMBER_CALL nothing_1(TagInstance*, Word) {}
std::int32_t TOLVANE_MEMBER_CALL yes_3(TagInstance*, Word, Word, Word) { return 1; }
std::int32_t TOLVANE_MEMBER_CALL yes_2(TagInstance*, Word, Word) { return 1; }
std::int32_t TOLVANE_MEMBER_CALL yes_5(TagInstance*, Word, Word, Word, Word, Word) { return 1; }
std::int32_t TOLVANE_MEMBER_CALL no_1(TagInstance*, Word) { return 0; }
void TOLVANE_MEMBER_CALL nothing_2(TagInstance*, Word, Word) {}
std::int32_t TOLVANE_MEMBER_CALL no_3(TagInstance*, Word, Word, Word) { return 0; }
std::int32_t TOLVANE_MEMBER_CALL yes_4(TagInstance*, Word, Word, Word, Word) { return 1; }
std::int32_t TOLVANE_MEMBER_CALL no_2(TagInstance*, Word, Word) { return 0; }

void print(const char* line) {
  Text t(line);
  host<entry::host_print>()(t.get());
}

// Fills a bitmap that stays the caller's, also on failure. In the sound build only the answer 1
// counts as loaded; a 2, though positive, is a failure.
bool load_icon(HostBitmap* bitmap) {
  Path icon;
  if (!module_folder(icon)) return false;
  icon.append("res");
  icon.append("tolvane.tif");
  const std::int32_t loaded = host<entry::bitmap_load>()(bitmap, icon.get(), -1, 0);
  return INDEPENDENT_FAULT == FAULT_RESULT_VARIANT ? loaded > 0 : loaded == 1;
}

bool register_description() {
  using Register = description_library_entry::register_description;
  const LibraryTable* table = library(Register::offset);
  auto entry =
      table ? reinterpret_cast<Register::type>(library_entry(table, Register::offset)) : nullptr;
  Text name("Ttolvane");
  // A missing library or entry and an answer of 0 are the same failure. `resources` must be loaded
  // by now; start() sees to that by asking it for the name first.
  return entry && entry(tag_id, name.get(), resources) != 0;
}

// Registers the tag under string 0 of the resources, so message 1 has to have loaded them before.
// Without a name, or with an empty one, the registration is skipped and the start still answers 1.
std::int32_t start() {
  const StringStorage* name =
      resources ? host<entry::resource_get_string>()(resources, 0) : nullptr;
  static bool started = false;
  const bool again = started;
  started = true;
  if (name && host<entry::string_length>()(name) > 0 &&
      !(INDEPENDENT_FAULT == FAULT_ONCE && again)) {
    HostBitmap* bitmap = host<entry::bitmap_alloc>()();
    std::int32_t registered = 0;
    // The order of the conditions matters: no icon is loaded without a bitmap, no description is
    // registered without an icon, and the tag comes last. A failure anywhere leaves `registered`
    // at 0.
    if ((bitmap || INDEPENDENT_FAULT == FAULT_NULL_BITMAP) && load_icon(bitmap) &&
        register_description()) {
      // The braces zero every field not assigned below. The fields are set by name, so their order
      // here is free; operation_5 and operation_15 are the two that do the tag's work.
      TagRegistrationRecord r{};
      r.info = 9;
      r.destroy = drop_instance;
      r.icon = bitmap;
      r.alloc = make_instance;
      r.operation_1 = yes_1;
      r.operation_2 = nothing_1;
      r.operation_3 = yes_3;
      r.operation_4 = yes_2;
      r.operation_6 = yes_5;
      r.operation_5 = message;
      r.operation_8 = no_1;
      r.operation_7 = nothing_2;
      r.operation_10 = no_3;
      r.operation_11 = yes_4;
      r.operation_13 = yes_4;
      r.operation_12 = yes_5;
      r.operation_9 = no_3;
      r.operation_14 = yes_4;
      r.operation_15 = evaluate;
      r.operation_16 = no_2;
      registered = host<entry::host_register_plugin>()(INTERFACE_VERSION, PLUGIN_KIND_TAG, tag_id,
                                                       name, &r, TAG_REGISTRATION_RECORD_SIZE);
    }
    // The bitmap still belongs to this function after the registration, so the sound build frees
    // it on success and on failure alike, before the failure is returned.
    if (INDEPENDENT_FAULT != FAULT_FAILURE_LEAK || registered) host<entry::bitmap_free>()(bitmap);
    if (!registered) return 0;
  }
  print("||----------------------------------------");
  print("||  Tolvane v1.0");
  print("||  written on its own, for the bench");
  print("||----------------------------------------");
  return 1;
}

// Does its work on the first call only; later calls just report whether resources are there.
std::int32_t load_resources() {
  if (!resources_tried) {
    resources_tried = true;
    Path folder;
    if (module_folder(folder)) {
      resources = host<entry::resource_load>()(folder.get());
      // `folder` ends with this block, so the path is copied to the heap, where it stays until the
      // last ACTION_END. If that allocation fails the resources are kept all the same and the
      // answer is still 1.
      kept_folder = static_cast<FilenameStorage*>(
          host<entry::filename_alloc>()(sizeof(FilenameStorage), __LINE__, "independent"));
      if (kept_folder || INDEPENDENT_FAULT == FAULT_NULL_FOLDER) {
        // The block holds raw bytes until filename_init has run, so the copy must come second.
        host<entry::filename_init>()(kept_folder);
        host<entry::filename_copy>()(folder.get(), kept_folder);
      }
    }
  }
  return resources || INDEPENDENT_FAULT == FAULT_FALSE_SUCCESS ? 1 : 0;
}

}  // namespace

namespace {

// The parameters change their meaning with the action: for ACTION_LOAD p1 is the service table and
// p3 the module's path, for ACTION_MESSAGE p1 is a number. ACTION_LOAD has to come first, since
// the other work reaches the host through the table it stores.
__attribute__((noinline)) std::int32_t main_body(std::int32_t action, void* p1, void* p2,
                                                 void* p3) {
  switch (action) {
    case ACTION_LOAD: {
      if (++loads != 1) return RESULT_OK;
      services = static_cast<const HostServices*>(p1);
      if (!services || services->version < 7500 || !p3) return RESULT_REFUSED;
      const char* text = static_cast<const char*>(p3);
      std::size_t i = 0;
      // Stops one byte early to leave room for the terminator: of a path of 2000 characters the
      // first 1023 are kept.
      for (; text[i] && i + 1 < sizeof module_file; ++i) module_file[i] = text[i];
      module_file[i] = '\0';
      return RESULT_OK;
    }
    case ACTION_START:
      return start();
    case ACTION_END:
      // The count goes down here on every end, whether or not there are resources, so the next
      // test can rely on it.
      if (--loads == 0 && resources) {
        host<entry::resource_free>()(resources);
        resources = nullptr;
      }
      if (loads == 0 && kept_folder) {
        // filename_free releases what the filename holds and filename_delete then the block
        // itself, so they cannot be swapped.
        host<entry::filename_free>()(kept_folder);
        host<entry::filename_delete>()(kept_folder);
        kept_folder = nullptr;
      }
      return RESULT_OK;
    case ACTION_FOUR:
      return RESULT_ACTION_FOUR;
    case ACTION_MESSAGE: {
      // The id is carried in the pointer's value, so it is converted and never dereferenced.
      const auto id = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p1));
      (void)p2;
      if (id == 0) return RESULT_OK;
      if (id == 1) return load_resources() ? RESULT_OK : RESULT_FAILED;
      return RESULT_FAILED;
    }
  }
  return RESULT_FAILED;
}

}  // namespace

// Every entry runs in the floating-point environment its arithmetic assumes.
extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1,
                                                              void* p2, void* p3) {
  fixture::FpuGuard guard;
  return main_body(action, p1, p2, p3);
}

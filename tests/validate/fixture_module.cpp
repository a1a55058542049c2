// A small tag module for the validate tests, written apart from Tolvane's
// own code (only the rotation conversions are the module's, since the
// checks compare them bit for bit): it loads its resources, prints a
// banner, registers a tag type under Tolvane's plug-in id with a
// description and an icon, and its tag re-parents its object under the
// linked target keeping the world matrix, captures the object's world pose
// on the button and puts it back at the stored frame. Built once sound (it
// passes every check) and once per fault, each build committing the one
// fault that FIXTURE_FAULT names.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdio>

#include "c4d_tools.h"
#include "description/Ttolvane.h"
#include "fixture_entry.h"
#include "fpu_guard.h"

#define FAULT_NONE 0
#define FAULT_LEAK_STRING 1   // the tag's name string is never destroyed
#define FAULT_MISSING_SLOT 2  // a press calls a general slot the host lacks
#define FAULT_KEEP_OBJECT 3   // an instance keeps the first object it saw
#define FAULT_NO_TAG 4        // start registers nothing
// Modules that end the process or never return.
#define FAULT_CRASH_START 5    // start writes through a null address
#define FAULT_CRASH_PRESS 6    // a press writes through a null address
#define FAULT_LOOP_EVALUATE 7  // an evaluation never returns
#define FAULT_EXIT_START 8     // start ends the process with status 0
#define FAULT_THROW_ENTRY 9    // start lets a C++ exception out of the entry
// One rule of the boundary broken each.
#define FAULT_SHORT_BANNER 10          // the banner has three lines
#define FAULT_FIRST_END_RELEASES 11    // any end releases the resources
#define FAULT_OLD_HOST_TAKEN 12        // hosts below 7500 are not refused
#define FAULT_PATHLESS_LOAD_TAKEN 13   // a load without a path is not refused
#define FAULT_REGISTER_WITHOUT_RES 14  // start registers without resources
#define FAULT_ACTION_FOUR_FAILS 15     // action 4 answers -1
#define FAULT_ENTRY_MISSING 16         // the record's +0x44 is null
#define FAULT_WRONG_DEFAULT 17         // the record's +0x50 answers 1
#define FAULT_NO_DESCRIPTION 18        // no description is registered
#define FAULT_LEAK_BLOCK 19            // start keeps a block of host memory
#define FAULT_PRESS_ANSWERS_ZERO 20    // a command message answers 0
#define FAULT_MOVE_LOSES_WORLD 21      // the move does not set the world matrix back
#define FAULT_FRAME_ROUNDED 22         // the stored frame is rounded, not truncated
#define FAULT_RATE_BEFORE_TIME 23      // the frame rate is read before the time
#define FAULT_ROTATION_FIRST 24        // the capture writes the rotation before the position
#define FAULT_SWITCH_DEFAULT_ON 25     // an absent switch reads 1
#define FAULT_FRAME_FLOORED 26         // the stored frame is floored, not cut toward zero
#define FAULT_OWN_ROTATIONS 27         // rotations in plain double precision
#define FAULT_NO_SUBTREE_GUARD 28      // a target below the object is taken as any other
// Calls at the machine level: the calling convention and the floating-point
// environment.
#define FAULT_POPS_SHORT 29        // the record's +0xA8 (2 arguments) pops 4 bytes, not 8
#define FAULT_POPS_LONG 30         // the evaluation entry (6 arguments) pops 28 bytes, not 24
#define FAULT_STDCALL_MAIN 31      // c4d_main pops its arguments (stdcall)
#define FAULT_CLOBBERS_ESI 32      // the record's +0x38 changes esi
#define FAULT_MXCSR_DEPENDS 33     // the entries set the x87 control word but not MXCSR
#define FAULT_X87_LEFT_CHANGED 34  // the entries set the x87 control word and leave it set
// Not a fault: a sound tag type of another plug-in id, which the bench's tag
// profile does not know.
#define FAULT_OTHER_ID 35
// Modules that stop, take all memory or misuse the standard streams, in
// start.
#define FAULT_STOP_START 36      // stops its own process (Windows: suspends its thread)
#define FAULT_ALLOCATE_START 37  // allocates and touches memory without bound
#define FAULT_FLOOD_OUTPUT 38    // prints 256 KiB on standard output and error
#define FAULT_CLOSE_STREAMS 39   // closes standard output and error
// What the tag visibly does over several tags, many evaluations, changing
// targets and frames, and the module's banner and answers to messages.
#define FAULT_SHARED_OBJECT 40        // the evaluated object is kept module-wide, not per tag
#define FAULT_WEARS_OUT 41            // from the 2001st evaluation of a load on, nothing moves
#define FAULT_FIRST_TARGET_ONLY 42    // a tag keeps moving its object under its first target
#define FAULT_TIME_ROUNDED 43         // the time's frames are rounded to nearest, not floored
#define FAULT_BANNER_RULE 44          // the banner's rules have 39 hyphens, not 40
#define FAULT_ANSWERS_ANY_MESSAGE 45  // messages other than 0 and 1 answer 1, not -1
#define FAULT_QUOTIENT_ROUNDED 46     // the frame after the division is rounded, not cut
#define FAULT_ODD_MESSAGES_LOAD 47    // every odd message id loads the resources, not 1 alone

// What the boundary shows of the module beyond its answers: the path text
// it is given, the record's slots, the service table it keeps, the process
// it runs in, the destroy entry's null and the library table's size word.
#define FAULT_PATH_NUL_PAST 50         // a load writes a NUL one past the module path's capacity
#define FAULT_PATH_1023_REFUSED 51     // a path of 1023 characters is refused
#define FAULT_OPERATIONS_IN_ORDER 52   // +0x50 holds operation 7 and +0x54 operation 8
#define FAULT_TABLE_REPLACED 53        // every load replaces the service table it keeps
#define FAULT_CHDIR_START 54           // start changes the current folder to its parent
#define FAULT_THREAD_LEFT 55           // start starts a thread that never ends
#define FAULT_DESTROY_NULL_FREES 56    // the destroy entry gives a null instance back
#define FAULT_LIBRARY_SIZE_IGNORED 57  // the library lookup ignores the table's size word

#ifndef FIXTURE_FAULT
#error "FIXTURE_FAULT must name the fault of this build"
#endif
// Faults whose lines must blame the right party: a result of many
// findings, a host value used after it was given back, a fault the
// sanitizer sees in the module's own code, a byte copy destroyed.
#define FAULT_LEAKS_AFTER_REFUSAL 60  // after a refused host_alloc, keeps 20 blocks
#define FAULT_FREED_DIRECTORY 61      // uses a filename_directory result after filename_delete
#define FAULT_OWN_OVERFLOW 62         // writes one byte past a block of its own malloc
#define FAULT_COPY_DESTROYED 63       // destroys a byte copy of a string
// A start whose registration fails, files the module writes, resources
// loaded again.
#define FAULT_REGISTERS_WITHOUT_DESCRIPTION 80  // registers the tag though its description failed
#define FAULT_BANNER_ON_FAILED_START 81         // a failed registration: banner and 1 all the same
#define FAULT_WRITES_LOG 82                     // start writes a log file in the current folder
#define FAULT_RELOADS_RESOURCES 83              // every message 1 loads the resources again
// Whose fault a sanitizer's report or the memory limit is: the module's own
// undefined behaviour, the module asking the host for memory without bound.
#define FAULT_OWN_UNDEFINED 70         // overflows a signed integer in its own code
#define FAULT_HOST_ALLOC_UNBOUNDED 71  // asks host_alloc for 1 MiB blocks without end
// The memory limit reached and left: where the process is when it dies says
// whether the limit ended it.
#define FAULT_FILLS_LIMIT_AT_ONCE 99  // fills its limit untouched, dies on the refused block
#define FAULT_CRASH_AFTER_LIMIT 100   // fills its limit, gives it all back, writes through null

#define FAULT(name) (FIXTURE_FAULT == FAULT_##name)

using namespace fixture;

namespace {

// The ids of the module's own description, whose resources the fixtures share.
constexpr std::int32_t tag_id = FAULT(OTHER_ID) ? Ttolvane + 1 : Ttolvane;
constexpr std::int32_t param_target = PARAM_TARGET, param_switch = PARAM_POSE_SWITCH,
                       param_position = PARAM_POSE_POSITION, param_rotation = PARAM_POSE_ROTATION,
                       param_frame = PARAM_POSE_FRAME, param_capture = PARAM_CAPTURE_POSE;
constexpr int unimplemented_general_slot = 77;

int loads = 0;
// Message 1 has loaded the resources, or tried to.
bool resources_tried = false;
volatile int spin = 0;

// A store the compiler cannot drop.
void write_through_null() {
  volatile std::int32_t* volatile nowhere = nullptr;
  *nowhere = 1;
}

// --- geometry: rotations as heading about y, pitch about x, bank about z ----

Matrix own_pose_matrix(const Vector& position, const Vector& hpb) {
  const double ch = std::cos(hpb.x), sh = std::sin(hpb.x), cp = std::cos(hpb.y),
               sp = std::sin(hpb.y), cb = std::cos(hpb.z), sb = std::sin(hpb.z);
  // Y(h)·X(p)·Z(b), column by column.
  Matrix m;
  m.off = position;
  m.v1 = {float(cb * ch - sb * sp * sh), float(-sb * cp), float(sb * sp * ch + cb * sh)};
  m.v2 = {float(cb * sp * sh + sb * ch), float(cb * cp), float(sb * sh - cb * sp * ch)};
  m.v3 = {float(-cp * sh), float(sp), float(cp * ch)};
  return m;
}

Vector own_angles_of(const Matrix& m) {
  const double h = std::atan2(-double(m.v3.x), double(m.v3.z));
  const double p = std::atan2(double(m.v3.y), std::hypot(double(m.v3.x), double(m.v3.z)));
  const double b = std::atan2(-double(m.v1.y), double(m.v2.y));
  return {float(h), float(p), float(b)};
}

Matrix pose_matrix(const Vector& position, const Vector& hpb) {
  if (FAULT(OWN_ROTATIONS)) return own_pose_matrix(position, hpb);
  Matrix m = hpb_to_matrix(hpb);
  m.off = position;
  return m;
}

Vector angles_of(const Matrix& m) {
  return FAULT(OWN_ROTATIONS) ? own_angles_of(m) : matrix_to_hpb(m);
}

// --- the tag -------------------------------------------------------------------

// The description library's table for the entry at `offset`; the size-word
// fault takes the table whatever its size word says.
const LibraryTable* library_for(std::int32_t offset) {
  if (!FAULT(LIBRARY_SIZE_IGNORED)) return description_library(offset);
  static const LibraryTable* table = nullptr;
  if (table) return table;
  HostPlugin* plugin = host<entry::host_find_plugin>()(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY);
  std::int32_t first = 0, second = 0;
  const LibraryTable* found = nullptr;
  if (plugin && host<entry::host_plugin_query>()(plugin, &first, &second, &found)) table = found;
  return table;
}

// The MXCSR fault's capture works the position out in SSE arithmetic of its
// own: a third of it times three, with factors the compiler cannot fold.
// Its bits then follow MXCSR's rounding, flush-to-zero and
// denormals-are-zero, however the shared rotation code is compiled.
volatile float third = 1.0f / 3.0f;
volatile float three = 3.0f;

Vector through_sse(const Vector& v) {
  return {v.x * third * three, v.y * third * three, v.z * third * three};
}

bool has(const ContainerStorage* c, std::int32_t id) {
  return host<entry::container_find>()(c, id) != -1;
}

FrameTime time_of_document(HostDocument* doc) {
  ContainerStorage data;
  host<entry::container_init>()(&data, -1);
  host<entry::document_get_data>()(doc, 0, &data);
  FrameTime time{0.0f, 1.0f};
  if (has(&data, entry::DOCUMENT_DATA_TIME)) {
    FrameTime result;
    time = *host<entry::container_get_time>()(&result, &data, entry::DOCUMENT_DATA_TIME);
  }
  host<entry::container_free>()(&data);
  return time;
}

std::int32_t rate_of_document(HostDocument* doc) {
  ContainerStorage data;
  host<entry::container_init>()(&data, -1);
  host<entry::document_get_data>()(doc, 0, &data);
  const std::int32_t fps =
      has(&data, entry::DOCUMENT_DATA_FRAME_RATE)
          ? host<entry::container_get_long>()(&data, entry::DOCUMENT_DATA_FRAME_RATE)
          : 0;
  host<entry::container_free>()(&data);
  return fps;
}

std::int32_t current_frame(HostDocument* doc) {
  FrameTime time{};
  std::int32_t fps = 0;
  if (FAULT(RATE_BEFORE_TIME)) {
    fps = rate_of_document(doc);
    time = time_of_document(doc);
  } else {
    time = time_of_document(doc);
    fps = rate_of_document(doc);
  }
  const double denominator = std::floor(time.denominator);
  if (denominator == 0.0) return 0;
  const float product = float(fps) * time.numerator;
  const double whole = FAULT(TIME_ROUNDED) ? std::round(product) : std::floor(product);
  if (FAULT(QUOTIENT_ROUNDED)) return static_cast<std::int32_t>(std::lround(whole / denominator));
  return static_cast<std::int32_t>(whole / denominator);
}

Vector read_vector(const ContainerStorage* c, std::int32_t id) {
  if (!has(c, id)) return {0.0f, 0.0f, 0.0f};
  Vector result;
  return *host<entry::container_get_vector>()(&result, c, id);
}

// State that faults 40 to 49 keep between calls, module-wide.
HostObject* shared_object = nullptr;  // the object of the latest evaluation of any tag
int evaluations = 0;                  // of the current load
// The target each tag resolved first, by instance.
struct FirstTarget {
  const TagInstance* tag;
  HostObject* target;
};
FirstTarget first_targets[16] = {};

HostObject* first_target(const TagInstance* tag, HostObject* target) {
  for (FirstTarget& f : first_targets) {
    if (f.tag == tag) return f.target;
    if (!f.tag) {
      f = {tag, target};
      return target;
    }
  }
  return target;
}

// Each entry runs in the environment that its arithmetic assumes.
constexpr FpuGuardSettings guard_settings{!FAULT(MXCSR_DEPENDS), !FAULT(X87_LEFT_CHANGED)};

__attribute__((noinline)) std::int32_t evaluate(TagInstance* self, HostNode* tag, HostDocument* doc,
                                                HostObject* object) {
  Instance* i = reinterpret_cast<Instance*>(self);
  if (!FAULT(KEEP_OBJECT) || !i->object) i->object = object;
  if (FAULT(SHARED_OBJECT)) shared_object = object;
  if (FAULT(LOOP_EVALUATE)) {
    for (;;) spin = spin + 1;
  }
  ContainerStorage* c = host<entry::node_get_data>()(tag);
  HostObject* target = host<entry::container_get_link>()(c, param_target, doc, 0);
  if (!target) return 0;
  const std::int32_t frame = current_frame(doc);
  const std::int32_t on = has(c, param_switch) ? host<entry::container_get_int>()(c, param_switch)
                          : FAULT(SWITCH_DEFAULT_ON) ? 1
                                                     : 0;
  const float stored =
      has(c, param_frame) ? host<entry::container_get_real>()(c, param_frame) : 0.0f;
  const std::int32_t stored_frame = FAULT(FRAME_ROUNDED)   ? std::int32_t(std::lround(stored))
                                    : FAULT(FRAME_FLOORED) ? std::int32_t(std::floor(stored))
                                                           : std::int32_t(stored);
  const Vector position = read_vector(c, param_position);
  const Vector rotation = read_vector(c, param_rotation);
  if (on == 1 && stored_frame == frame) {
    const Matrix pose = pose_matrix(position, rotation);
    host<entry::object_set_world_matrix>()(object, &pose, 1);
  }
  if (FAULT(WEARS_OUT) && ++evaluations > 2000) return 0;
  if (FAULT(FIRST_TARGET_ONLY)) target = first_target(self, target);
  if (host<entry::list_get_up>()(object) == target) return 0;
  // A target at or below the object would put the object inside itself.
  if (!FAULT(NO_SUBTREE_GUARD)) {
    for (HostNode* n = target; n; n = host<entry::list_get_up>()(n)) {
      if (n == object) return 0;
    }
  }
  Matrix result;
  const Matrix world = *host<entry::object_get_world_matrix>()(&result, object);
  host<entry::list_remove>()(object);
  host<entry::list_insert_under>()(object, target);
  if (!FAULT(MOVE_LOSES_WORLD)) host<entry::object_set_world_matrix>()(object, &world, 1);
  return 0;
}

std::int32_t TOLVANE_MEMBER_CALL tag_evaluate(TagInstance* self, HostNode* tag, HostDocument* doc,
                                              HostObject* object, Word, Word, Word) {
  FpuGuard guard(guard_settings);
  return evaluate(self, tag, doc, object);
}

// The evaluation entry declared with one word too many: it pops 28 bytes.
std::int32_t TOLVANE_MEMBER_CALL tag_evaluate_long(TagInstance* self, HostNode* tag,
                                                   HostDocument* doc, HostObject* object, Word a,
                                                   Word b, Word c, Word) {
  return tag_evaluate(self, tag, doc, object, a, b, c);
}

__attribute__((noinline)) std::int32_t message(TagInstance* self, HostNode* tag, std::int32_t type,
                                               void* data) {
  if (type != MESSAGE_DESCRIPTION_COMMAND) return 1;
  if (FAULT(CRASH_PRESS)) write_through_null();
  if (FAULT(MISSING_SLOT)) {
    reinterpret_cast<void(TOLVANE_CDECL*)()>(services->general[unimplemented_general_slot])();
  }
  const std::int32_t answer = FAULT(PRESS_ANSWERS_ZERO) ? 0 : 1;
  ContainerStorage* c = host<entry::node_get_data>()(tag);
  const LibraryTable* library = library_for(description_library_entry::descid_level::offset);
  if (!library) return answer;
  const auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      library_entry(library, description_library_entry::descid_level::offset));
  if (!level) return answer;
  const LevelRecord* pressed = level(static_cast<const HostDescId*>(data), 0);
  if (!pressed || pressed->id != param_capture) return answer;
  HostObject* object =
      FAULT(SHARED_OBJECT) ? shared_object : reinterpret_cast<Instance*>(self)->object;
  if (!object) return answer;
  Matrix result;
  const Matrix world = *host<entry::object_get_world_matrix>()(&result, object);
  const Vector rotation = angles_of(world);
  if (FAULT(ROTATION_FIRST)) host<entry::container_set_vector>()(c, param_rotation, &rotation);
  const Vector position = FAULT(MXCSR_DEPENDS) ? through_sse(world.off) : world.off;
  host<entry::container_set_vector>()(c, param_position, &position);
  if (!FAULT(ROTATION_FIRST)) host<entry::container_set_vector>()(c, param_rotation, &rotation);
  return answer;
}

std::int32_t TOLVANE_MEMBER_CALL tag_message(TagInstance* self, HostNode* tag, std::int32_t type,
                                             void* data) {
  FpuGuard guard(guard_settings);
  return message(self, tag, type, data);
}

// The operations the tag leaves as they are: each answers its constant.
std::int32_t TOLVANE_MEMBER_CALL op1(TagInstance*, Word) { return TAG_OPERATION_DEFAULT<1>; }
void TOLVANE_MEMBER_CALL op2(TagInstance*, Word) {}
std::int32_t TOLVANE_MEMBER_CALL op3(TagInstance*, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<3>;
}
std::int32_t TOLVANE_MEMBER_CALL op4(TagInstance*, Word, Word) { return TAG_OPERATION_DEFAULT<4>; }
std::int32_t TOLVANE_MEMBER_CALL op6(TagInstance*, Word, Word, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<6>;
}
void TOLVANE_MEMBER_CALL op7(TagInstance*, Word, Word) {}
std::int32_t TOLVANE_MEMBER_CALL op8(TagInstance*, Word) {
  return FAULT(WRONG_DEFAULT) ? 1 : TAG_OPERATION_DEFAULT<8>;
}
std::int32_t TOLVANE_MEMBER_CALL op9(TagInstance*, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<9>;
}
std::int32_t TOLVANE_MEMBER_CALL op10(TagInstance*, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<10>;
}
std::int32_t TOLVANE_MEMBER_CALL op11(TagInstance*, Word, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<11>;
}
std::int32_t TOLVANE_MEMBER_CALL op12(TagInstance*, Word, Word, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<12>;
}
std::int32_t TOLVANE_MEMBER_CALL op13(TagInstance*, Word, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<13>;
}
std::int32_t TOLVANE_MEMBER_CALL op14(TagInstance*, Word, Word, Word, Word) {
  return TAG_OPERATION_DEFAULT<14>;
}
std::int32_t TOLVANE_MEMBER_CALL op16(TagInstance*, Word, Word) {
  return TAG_OPERATION_DEFAULT<16>;
}
// Operation 16 declared with one word: it pops 4 bytes of its 8.
std::int32_t TOLVANE_MEMBER_CALL op16_short(TagInstance*, Word) {
  return TAG_OPERATION_DEFAULT<16>;
}

// Operation 1 written in assembly: it answers its constant and changes esi,
// which a call must give back.
#if defined(_WIN32)
#define FIXTURE_HIDDEN ""
#else
#define FIXTURE_HIDDEN ".hidden fixture_op1_clobbering_esi\n"
#endif
extern "C" std::int32_t TOLVANE_MEMBER_CALL
op1_clobbering_esi(TagInstance*, Word) __asm__("fixture_op1_clobbering_esi");
asm(".text\n"
    ".globl fixture_op1_clobbering_esi\n" FIXTURE_HIDDEN
    "fixture_op1_clobbering_esi:\n"
    "  movl $1, %eax\n"
    "  movl $0x0BADF00D, %esi\n"
    "  ret $4\n");
static_assert(TAG_OPERATION_DEFAULT<1> == 1);

// The destroy entry without its test for null.
void TOLVANE_CDECL tag_destroy_unguarded(TagInstance* instance) {
  host<entry::host_free>()(instance);
}

// A record entry of another type, as a fault puts it in the record.
template <typename To, typename From>
To entry_of(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// --- the module's life -----------------------------------------------------------

void print(const char* line) {
  Text t(line);
  host<entry::host_print>()(&t.s);
}

bool register_description(const StringStorage* unused_name) {
  (void)unused_name;
  if (FAULT(NO_DESCRIPTION) || (FAULT(REGISTER_WITHOUT_RES) && !resources)) return true;
  const LibraryTable* library =
      library_for(description_library_entry::register_description::offset);
  if (!library) return false;
  const auto enter = reinterpret_cast<description_library_entry::register_description::type>(
      library_entry(library, description_library_entry::register_description::offset));
  if (!enter) return false;
  Text name("Ttolvane");
  return enter(tag_id, &name.s, resources) != 0;
}

std::int32_t register_tag(const StringStorage* name) {
  char icon_path[1100];
  beside_module("/res/tolvane.tif", icon_path, sizeof icon_path);
  HostBitmap* icon = host<entry::bitmap_alloc>()();
  std::int32_t result = 0;
  if (icon) {
    Path path(icon_path);
    if (host<entry::bitmap_load>()(icon, &path.f, -1, 0) == 1 &&
        (register_description(name) || FAULT(REGISTERS_WITHOUT_DESCRIPTION))) {
      TagRegistrationRecord record;
      std::memset(&record, 0, sizeof record);
      record.info = 9;
      record.destroy = FAULT(DESTROY_NULL_FREES) ? tag_destroy_unguarded : tag_destroy;
      record.icon = icon;
      record.alloc = tag_alloc;
      record.operation_1 = FAULT(CLOBBERS_ESI) ? op1_clobbering_esi : op1;
      record.operation_2 = op2;
      record.operation_3 = op3;
      record.operation_4 = FAULT(ENTRY_MISSING) ? nullptr : op4;
      record.operation_5 = tag_message;
      record.operation_6 = op6;
      record.operation_7 = op7;
      record.operation_8 = op8;
      if (FAULT(OPERATIONS_IN_ORDER)) {
        record.operation_7 = entry_of<tag_entry::operation_7>(op8);
        record.operation_8 = entry_of<tag_entry::operation_8>(op7);
      }
      record.operation_9 = op9;
      record.operation_10 = op10;
      record.operation_11 = op11;
      record.operation_12 = op12;
      record.operation_13 = op13;
      record.operation_14 = op14;
      record.operation_15 =
          FAULT(POPS_LONG) ? entry_of<tag_entry::operation_15>(tag_evaluate_long) : tag_evaluate;
      record.operation_16 =
          FAULT(POPS_SHORT) ? entry_of<tag_entry::operation_16>(op16_short) : op16;
      result = host<entry::host_register_plugin>()(INTERFACE_VERSION, PLUGIN_KIND_TAG, tag_id, name,
                                                   &record, TAG_REGISTRATION_RECORD_SIZE);
    }
  }
  host<entry::bitmap_free>()(icon);
  return result;
}

StringStorage leaked_name;

void leave_the_process_changed() {
  if (FAULT(CHDIR_START)) {
#if defined(_WIN32)
    SetCurrentDirectoryA("..");
#else
    if (chdir("..") != 0) write_through_null();
#endif
  }
  if (FAULT(THREAD_LEFT)) {
    // The thread runs the system's own sleep, so it outlives the module's
    // code as well as its end.
#if defined(_WIN32)
    const auto sleep_forever =
        reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(&Sleep));
    if (HANDLE t = CreateThread(nullptr, 0, sleep_forever, reinterpret_cast<void*>(INFINITE), 0,
                                nullptr)) {
      CloseHandle(t);
    }
#else
    const auto sleep_long =
        reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(&sleep));
    pthread_t t;
    if (pthread_create(&t, nullptr, sleep_long, reinterpret_cast<void*>(0x7FFFFFFF)) == 0) {
      pthread_detach(t);
    }
#endif
  }
}

void misuse_process() {
  if (FAULT(STOP_START)) {
#if defined(_WIN32)
    SuspendThread(GetCurrentThread());
#else
    raise(SIGSTOP);
#endif
  }
  if (FAULT(ALLOCATE_START)) {
    for (;;) {
      constexpr std::size_t block = 1 << 20;
      volatile char* p = static_cast<volatile char*>(std::malloc(block));
      if (!p) write_through_null();
      for (std::size_t i = 0; i < block; i += 4096) p[i] = 1;
    }
  }
  if (FAULT(FLOOD_OUTPUT)) {
    char line[64];
    for (int i = 0; i < 4096; ++i) {
      const int n = std::snprintf(line, sizeof line, "fixture output line %d\n", i);
      std::fwrite(line, 1, static_cast<std::size_t>(n), i % 2 ? stderr : stdout);
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }
  if (FAULT(CLOSE_STREAMS)) {
#if defined(_WIN32)
    _close(1);
    _close(2);
#else
    close(1);
    close(2);
#endif
  }
}

// --- faults whose lines must blame the right party ---------------------------

void blamed_faults() {
  if (FAULT(LEAKS_AFTER_REFUSAL)) {
    // A hundred requests given back at once; one refused leaves 20 behind.
    for (int i = 0; i < 100; ++i) {
      if (void* block = host<entry::host_alloc>()(8, __LINE__, "fixture")) {
        host<entry::host_free>()(block);
        continue;
      }
      // Each at a line of its own: 20 findings, none the same.
      for (int k = 1; k <= 20; ++k) {
        host<entry::host_alloc>()(16, k, "fixture, after a refused allocation");
      }
    }
  }
  if (FAULT(FREED_DIRECTORY)) {
    Path path(module_path);
    FilenameStorage* directory = host<entry::filename_directory>()(&path.f);
    if (directory) {
      host<entry::filename_delete>()(directory);
      FilenameStorage copy;
      host<entry::filename_init>()(&copy);
      host<entry::filename_copy>()(directory, &copy);
      host<entry::filename_free>()(&copy);
    }
  }
  if (FAULT(OWN_OVERFLOW)) {
    char* volatile block = static_cast<char*>(std::malloc(8));
    block[8] = 1;
    std::free(block);
  }
  if (FAULT(COPY_DESTROYED)) {
    StringStorage value, copy;
    host<entry::string_init>()(&value);
    std::memcpy(&copy, &value, sizeof copy);
    host<entry::string_free>()(&copy);
    host<entry::string_free>()(&value);
  }
}

// --- faults whose blame the sanitizer's report or the memory limit decides ---

void blamed_by_the_limits() {
  if (FAULT(OWN_UNDEFINED)) {
    volatile std::int32_t big = INT32_MAX;
    volatile std::int32_t past = big + 1;
    if (past == 0) write_through_null();
  }
  if (FAULT(HOST_ALLOC_UNBOUNDED)) {
    for (;;) {
      constexpr std::int32_t block = 1 << 20;
      volatile char* p =
          static_cast<volatile char*>(host<entry::host_alloc>()(block, __LINE__, "fixture"));
      if (!p) write_through_null();
      for (std::int32_t i = 0; i < block; i += 4096) p[i] = 1;
    }
  }
}

// --- faults 99 to 101: the memory limit reached at once, and left ---------

#if !defined(_WIN32)
// What the address-space limit leaves the process: 0 when it has none.
std::size_t room_below_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  unsigned long long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const int read = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  if (read != 1 || used >= limit.rlim_cur) return 0;
  return static_cast<std::size_t>(limit.rlim_cur - used);
}
#endif

void limit_faults() {
  constexpr std::size_t mebibyte = 1 << 20;
  if (FAULT(FILLS_LIMIT_AT_ONCE)) {
    // Nothing touched: the last megabytes before the limit are taken within
    // microseconds, far quicker than anyone watching the process can look.
#if !defined(_WIN32)
    const std::size_t room = room_below_limit();
    void* volatile most = room > 4 * mebibyte ? std::malloc(room - 3 * mebibyte) : nullptr;
    static_cast<void>(most);
#endif
    for (;;) {
      void* volatile block = std::malloc(mebibyte);
      if (!block) write_through_null();
    }
  }
  if (FAULT(CRASH_AFTER_LIMIT)) {
#if !defined(_WIN32)
    const std::size_t room = room_below_limit();
    if (room > 4 * mebibyte) {
      // Mapped, touched and held a moment, so that the limit is seen
      // reached; then all of it given back.
      const std::size_t size = room - 2 * mebibyte;
      void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block != MAP_FAILED) {
        for (std::size_t i = 0; i < size; i += 4096) static_cast<volatile char*>(block)[i] = 1;
        usleep(200 * 1000);
        munmap(block, size);
      }
    }
#endif
    write_through_null();
  }
}

// The tag registered under the name of resource string 0: the host's
// answer, or 1 when there is nothing to register (no resources, an empty
// name).
std::int32_t register_from_resources() {
  if (FAULT(REGISTER_WITHOUT_RES) && !resources) {
    Text name("Tolvane");
    register_tag(&name.s);
    return 1;
  }
  if (!resources) return 1;
  const StringStorage* from_resources = host<entry::resource_get_string>()(resources, 0);
  if (!from_resources || host<entry::string_length>()(from_resources) == 0) return 1;
  // A copy of the resource's string is the tag's name.
  StringStorage* name = FAULT(LEAK_STRING) ? &leaked_name : nullptr;
  StringStorage local;
  if (!name) name = &local;
  host<entry::string_init>()(name);
  host<entry::string_copy>()(from_resources, name);
  const std::int32_t registered = register_tag(name);
  if (!FAULT(LEAK_STRING)) host<entry::string_free>()(name);
  return registered;
}

// --- faults 80 to 89: a start whose registration fails, files written ------

// A line of log in the current folder, as a module that logs by a relative
// name writes it.
void write_log() {
  if (std::FILE* f = std::fopen("tolvane.log", "a")) {
    std::fputs("fixture: started\n", f);
    std::fclose(f);
  }
}

std::int32_t start() {
  limit_faults();
  blamed_by_the_limits();
  misuse_process();
  leave_the_process_changed();
  blamed_faults();
  if (FAULT(NO_TAG)) return 1;
  if (FAULT(CRASH_START) || FAULT(EXIT_START) || FAULT(THROW_ENTRY)) {
    host<entry::string_init>()(&leaked_name);
    if (FAULT(CRASH_START)) write_through_null();
    if (FAULT(EXIT_START)) std::_Exit(0);
    if (FAULT(THROW_ENTRY)) throw std::runtime_error("fixture's own failure");
  }
  // The tag first: a registration that fails ends the start with 0 and
  // no banner.
  if (register_from_resources() == 0 && !FAULT(BANNER_ON_FAILED_START)) return 0;
  // The banner's words are Tolvane's, which the tag's profile checks.
  const char* rule = FAULT(BANNER_RULE) ? "||---------------------------------------"
                                        : "||----------------------------------------";
  print(rule);
  print("||  Tolvane v1.0");
  print("||  fixture module: a tag for the validate tests");
  if (!FAULT(SHORT_BANNER)) print(rule);
  if (FAULT(LEAK_BLOCK)) host<entry::host_alloc>()(16, __LINE__, "fixture");
  if (FAULT(WRITES_LOG)) write_log();
  return 1;
}

}  // namespace

namespace {

__attribute__((noinline)) std::int32_t main_body(std::int32_t action, void* p1, void* p2,
                                                 void* p3) {
  switch (action) {
    case ACTION_LOAD: {
      if (++loads > 1) {
        if (FAULT(TABLE_REPLACED)) services = static_cast<const HostServices*>(p1);
        return RESULT_OK;
      }
      evaluations = 0;
      resources_tried = false;
      services = static_cast<const HostServices*>(p1);
      if (!FAULT(OLD_HOST_TAKEN) && services->version < 7500) return RESULT_REFUSED;
      if (!p3) return FAULT(PATHLESS_LOAD_TAKEN) ? RESULT_OK : RESULT_REFUSED;
      const std::size_t length = strnlen(static_cast<const char*>(p3), MODULE_PATH_CAPACITY);
      if (FAULT(PATH_1023_REFUSED) && length >= MODULE_PATH_CAPACITY - 1) return RESULT_REFUSED;
      // Cut "in place": one byte past what the module path holds.
      if (FAULT(PATH_NUL_PAST) && length >= MODULE_PATH_CAPACITY - 1) {
        static_cast<char*>(p3)[MODULE_PATH_CAPACITY] = '\0';
      }
      keep_module_path(static_cast<const char*>(p3));
      return RESULT_OK;
    }
    case ACTION_START:
      return start();
    case ACTION_END:
      if (--loads == 0 || FAULT(FIRST_END_RELEASES)) release_resources();
      return RESULT_OK;
    case ACTION_FOUR:
      return FAULT(ACTION_FOUR_FAILS) ? RESULT_FAILED : RESULT_ACTION_FOUR;
    case ACTION_MESSAGE: {
      const auto id = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p1));
      (void)p2;
      if (id == MODULE_MESSAGE_NONE) return RESULT_OK;
      if (id == MODULE_MESSAGE_LOAD_RESOURCES) {
        // One load of the resources, whatever it gave; later messages 1
        // answer as it did.
        if (FAULT(RELOADS_RESOURCES)) {
          release_resources();
        } else if (resources_tried) {
          return resources ? RESULT_OK : RESULT_FAILED;
        }
        resources_tried = true;
        load_resources();
        return resources ? RESULT_OK : RESULT_FAILED;
      }
      if (FAULT(ODD_MESSAGES_LOAD) && id % 2 != 0) load_resources();
      return FAULT(ANSWERS_ANY_MESSAGE) ? RESULT_OK : RESULT_FAILED;
    }
  }
  return RESULT_FAILED;
}

}  // namespace

// The Windows build of the stdcall fault exports the name undecorated
// (--kill-at), as a host looks it up.
#if FAULT(STDCALL_MAIN)
#define FIXTURE_MAIN_CONVENTION __attribute__((stdcall))
#else
#define FIXTURE_MAIN_CONVENTION TOLVANE_CDECL
#endif

extern "C" TOLVANE_EXPORT std::int32_t FIXTURE_MAIN_CONVENTION c4d_main(std::int32_t action,
                                                                        void* p1, void* p2,
                                                                        void* p3) {
  FpuGuard guard(guard_settings);
  return main_body(action, p1, p2, p3);
}

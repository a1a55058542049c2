// The module file's life with the caller's floating-point environment set
// otherwise before every call into it: load, message, start, each tag's
// allocation, evaluation, capture and destruction, end. Each life must give
// the bits of the life in the Windows default, and every call must leave
// the caller's x87 control word and MXCSR controls as they were. The
// bench's call gate installs the environment for every call into the module
// and puts the bench's own back after it, so only the module's calls (and
// the host services they make) see it; a call that returns with the
// environment changed is one of the host's findings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "description/Ttolvane.h"
#include "environments.h"
#include "host/host.h"
#include "host/module.h"
#include "host/scene.h"

namespace {

void keep(std::vector<std::uint32_t>& bits, const void* p, std::size_t size) {
  const std::size_t at = bits.size();
  bits.resize(at + size / 4);
  std::memcpy(bits.data() + at, p, size);
}

// One life of the module: tags that re-parent their objects and put back
// poses at the frame of 0.7 s at 10 fps (frame 7 only when the product is
// rounded to a float), a capture of every tag, one of an object whose axes
// have denormal parts, and a second pass. The bits of every world matrix
// and every stored pose, and the module's results.
std::vector<std::uint32_t> life(const fp::Environment& e, std::vector<std::string>& changed) {
  std::vector<std::uint32_t> bits;
  host::Host host;
  host::Session session(host, TOLVANE_MODULE_FILE);
  host::Scene& scene = host.scene();
  host.set_call_environment({e.x87, e.mxcsr});
  const auto result = [&](std::optional<std::int32_t> r) {
    const std::int32_t word = r.value_or(-99);
    keep(bits, &word, sizeof word);
  };
  if (!session.open()) return {};
  result(session.load());
  result(session.message(MODULE_MESSAGE_LOAD_RESOURCES));
  result(session.start());
  if (!host.registered(Ttolvane)) return bits;

  HostDocument* doc = scene.new_document();
  scene.set_frame_rate(doc, 10);
  scene.set_time(doc, FrameTime{0.7f, 1.0f});
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> angle(-7, 7), place(-20, 20), scale(0.2f, 3);
  std::vector<HostObject*> objects;
  std::vector<HostNode*> tags;
  for (int i = 0; i < 64; ++i) {
    HostObject* target = scene.new_object(doc, "T", nullptr);
    scene.set_local_matrix(target, host::placement({place(rng), place(rng), place(rng)},
                                                   {angle(rng), angle(rng), angle(rng)},
                                                   {scale(rng), scale(rng), scale(rng)}));
    HostObject* o = scene.new_object(doc, "O", nullptr);
    scene.set_local_matrix(o, host::placement({place(rng), place(rng), place(rng)},
                                              {angle(rng), angle(rng), angle(rng)}, {1, 1, 1}));
    HostNode* t = scene.new_tag(o, Ttolvane);
    host::Container& p = scene.parameters(t);
    p.set_link(PARAM_TARGET, target);
    p.set_int(PARAM_POSE_SWITCH, 1);
    p.set_real(PARAM_POSE_FRAME, i % 2 == 0 ? 7.0f : 6.0f);
    p.set_vector(PARAM_POSE_POSITION, {place(rng), place(rng), place(rng)});
    p.set_vector(PARAM_POSE_ROTATION, {angle(rng), angle(rng), angle(rng)});
    objects.insert(objects.end(), {target, o});
    tags.push_back(t);
  }
  HostObject* tiny = scene.new_object(doc, "D", nullptr);
  Matrix m = host::identity_matrix();
  m.v1 = {0.8f, 3e-39f, -0.6f};
  m.v3 = {3e-39f, 0.3f, 1.0f};
  scene.set_world_matrix(tiny, m);
  objects.push_back(tiny);
  tags.push_back(scene.new_tag(tiny, Ttolvane));

  scene.evaluate(doc);
  for (HostNode* t : tags) result(scene.press_button(t, PARAM_CAPTURE_POSE));
  scene.set_time(doc, FrameTime{0.8f, 1.0f});
  scene.evaluate(doc);

  for (HostObject* o : objects) {
    const Matrix world = scene.world_matrix(o);
    keep(bits, &world, sizeof world);
  }
  for (HostNode* t : tags) {
    for (std::int32_t id : {PARAM_POSE_POSITION, PARAM_POSE_ROTATION}) {
      const Vector v = scene.parameters(t).get_vector(id).value_or(Vector{-1, -1, -1});
      keep(bits, &v, sizeof v);
    }
  }
  scene.delete_node(tags.front());
  result(session.end());
  changed.clear();
  for (const host::Finding& f : host.findings().all()) {
    if (f.kind == host::FindingKind::fpu_state) changed.push_back(f.line());
  }
  EXPECT_EQ(host.findings().all().size(), changed.size())
      << e.name << ": " << host.findings().report();
  return bits;
}

TEST(ModuleInAnyEnvironment, EveryCallGivesTheDefaultsBitsAndLeavesTheCallersState) {
  std::vector<std::string> changed;
  const std::vector<std::uint32_t> reference = life(fp::windows_default, changed);
  ASSERT_GT(reference.size(), 200u) << "the module did not start";
  for (const std::string& c : changed) ADD_FAILURE() << c;

  for (const fp::Environment& e : fp::others) {
    SCOPED_TRACE(e.name);
    const std::vector<std::uint32_t> got = life(e, changed);
    ASSERT_EQ(got.size(), reference.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != reference[i];
    EXPECT_EQ(differ, 0u) << "of " << reference.size() << " words differ";
    for (const std::string& c : changed) ADD_FAILURE() << c;
  }
}

}  // namespace

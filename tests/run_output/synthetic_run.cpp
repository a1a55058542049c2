/*
 * Plays a scene frame by frame on double-precision matrices and writes the events and world
 * placements into a run record. A map holds the current parent and local matrix of each object,
 * and world matrices are worked out from it on demand by walking up the parents. In a frame the
 * scene's events come first, then the keyed objects are sampled, then the tags act in scene order,
 * and last the placements are recorded. So a button press captures the placement left before this
 * frame's sampling, while a tag meets its target already at the new frame.
 */
#include "synthetic_run.h"

#include <cmath>
#include <map>

#include "placement.h"

namespace {

// A placement in double precision: the columns are the x, y, z axes and the
// offset.
struct Affine {
  double m[3][4];

  static Affine identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}; }

  // The unwritten bottom row counts as 0 0 0 1, so this matrix's own offset is added to the last
  // column alone. In a * b, b acts first.
  Affine operator*(const Affine& b) const {
    Affine r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) {
        r.m[i][j] = (j == 3 ? m[i][3] : 0.0);
        for (int k = 0; k < 3; ++k) r.m[i][j] += m[i][k] * b.m[k][j];
      }
    }
    return r;
  }

  // Divides by the determinant, so the three axes must be independent. Scale and shear are undone
  // as well, which a plain transpose would not do.
  Affine inverse() const {
    const double(&a)[3][4] = m;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    Affine r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // The cofactor of a[j][i], over the determinant.
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        // The cyclic indices carry the cofactor's sign. For i = 0, j = 1 they are rows 2, 0 and
        // columns 1, 2, which gives a[2][1] * a[0][2] - a[2][2] * a[0][1], the minor already
        // negated.
        r.m[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
      }
    }
    for (int i = 0; i < 3; ++i) {
      r.m[i][3] = -(r.m[i][0] * a[0][3] + r.m[i][1] * a[1][3] + r.m[i][2] * a[2][3]);
    }
    return r;
  }
};

Affine affine(const Matrix& m) {
  Affine a{};
  const Vector* columns[] = {&m.v1, &m.v2, &m.v3, &m.off};
  for (int c = 0; c < 4; ++c) {
    a.m[0][c] = columns[c]->x;
    a.m[1][c] = columns[c]->y;
    a.m[2][c] = columns[c]->z;
  }
  return a;
}

Matrix matrix(const Affine& a) {
  auto v = [&](int c) {
    return Vector{static_cast<float>(a.m[0][c]), static_cast<float>(a.m[1][c]),
                  static_cast<float>(a.m[2][c])};
  };
  // Matrix lists its offset first, Affine keeps it in the last column.
  return {v(3), v(0), v(1), v(2)};
}

struct Object {
  std::optional<std::string> parent;
  Affine local;
};

struct Tag {
  std::string object;
  std::optional<std::string> target{};
  std::int32_t pose_switch = 0;
  double pose_frame = 0.0;
  Vector pose_position{}, pose_rotation{};
};

}  // namespace

tool::RunRecord synthetic_run(const tool::SceneSpec& scene) {
  tool::RunRecord record;
  record.scene = scene.file;
  record.fps = scene.fps;
  std::map<std::string, Object> objects;
  for (const tool::ObjectSpec& o : scene.objects) {
    record.object_names.push_back(o.name);
    objects[o.name] = {o.parent, affine(o.local_matrix_at(scene.frames.first))};
  }
  auto world = [&](const std::string& name) {
    Affine w = Affine::identity();
    // Each parent is multiplied on the left, so a box under a carrier gets carrier.local *
    // box.local. The walk ends at an object without a parent.
    for (std::optional<std::string> n = name; n; n = objects[*n].parent) w = objects[*n].local * w;
    return w;
  };
  auto set_world = [&](const std::string& name, const Affine& w) {
    const std::optional<std::string>& parent = objects[name].parent;
    // Solves parent world * local = w for the local matrix, so the parent's own placement must be
    // final before this is called.
    objects[name].local = parent ? world(*parent).inverse() * w : w;
  };
  // Runs parallel to scene.tags: events find their tag here by its index there.
  std::vector<Tag> tags;
  for (const tool::TagSpec& t : scene.tags) {
    Tag tag{.object = t.object};
    for (const tool::ParameterValue& p : t.parameters) {
      if (p.symbol == "PARAM_TARGET") tag.target = p.link;
      if (p.symbol == "PARAM_POSE_SWITCH") tag.pose_switch = p.integer;
    }
    tags.push_back(tag);
  }
  for (std::int32_t f = scene.frames.first; f <= scene.frames.last; ++f) {
    for (const tool::EventSpec& e : scene.events) {
      if (e.frame != f) continue;
      // The distance from the first tag is the index, so the event must name a tag of this scene.
      Tag& tag = tags[static_cast<std::size_t>(scene.find_tag(e.tag) - scene.tags.data())];
      if (e.kind == tool::EventKind::press_button) {
        const Matrix w = matrix(world(tag.object));
        const tool::Angles a = tool::matrix_angles(w);
        tag.pose_position = w.off;
        tag.pose_rotation = {static_cast<float>(a.h), static_cast<float>(a.p),
                             static_cast<float>(a.b)};
        tool::RunEvent captured{.type = tool::RunEventType::pose_captured,
                                .frame = f,
                                .object = tag.object,
                                .tag = e.tag};
        captured.position = tag.pose_position;
        captured.rotation = tag.pose_rotation;
        record.events.push_back(captured);
      } else if (e.parameter.symbol == "PARAM_TARGET") {
        tag.target = e.parameter.link;
      } else if (e.parameter.symbol == "PARAM_POSE_SWITCH") {
        tag.pose_switch = e.parameter.integer;
      } else if (e.parameter.symbol == "PARAM_POSE_FRAME") {
        tag.pose_frame = e.parameter.real;
      }
    }
    for (const tool::ObjectSpec& o : scene.objects) {
      if (o.animated()) objects[o.name].local = affine(o.local_matrix_at(f));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
      Tag& tag = tags[i];
      if (!tag.target) continue;
      // The frame is cut toward zero, so 5.5 matches frame 5 and -0.5 matches frame 0.
      if (tag.pose_switch == 1 && static_cast<std::int32_t>(std::trunc(tag.pose_frame)) == f) {
        set_world(tag.object,
                  affine(tool::placement_matrix(tag.pose_position, tag.pose_rotation, {1, 1, 1})));
        tool::RunEvent applied{.type = tool::RunEventType::pose_applied,
                               .frame = f,
                               .object = tag.object,
                               .tag = scene.tags[i].name};
        applied.after = matrix(world(tag.object));
        record.events.push_back(applied);
      }
      Object& carried = objects[tag.object];
      // Once the parent is the target there is nothing to move, so later frames add no event.
      if (carried.parent == tag.target) continue;
      tool::RunEvent change{
          .type = tool::RunEventType::parent_changed, .frame = f, .object = tag.object};
      change.old_parent = carried.parent;
      change.new_parent = tag.target;
      change.before = matrix(world(tag.object));
      // Taken while the old parent still holds; after the next line the same call would give a
      // different placement.
      const Affine w = world(tag.object);
      carried.parent = tag.target;
      set_world(tag.object, w);
      change.after = matrix(world(tag.object));
      record.events.push_back(change);
    }
    tool::FrameRecord frame{.frame = f};
    for (const tool::ObjectSpec& o : scene.objects) {
      frame.objects.push_back({o.name, objects[o.name].parent, matrix(world(o.name))});
    }
    record.frames.push_back(frame);
  }
  return record;
}

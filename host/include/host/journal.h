// The host's journal of changes: each change to a scene while the journal
// runs, in the order the host made it, with its cause. It is the one way to
// observe the scene: the runner, the invariants and the report read it.
//
// A change is an object's parent (it left a parent or the top level, or went
// under one), an object's placement (its local matrix, and so its world
// matrix and its subtree's), a parameter of a node's container set by the
// module, and a node's life begun or ended. Object entries carry the
// object's parent and world matrix just before and just after the change.
//
// The cause says who made it: the module, through a host service, within a
// call into the module (an evaluation, a message, or another entry); the
// animation of a pass; or the bench through the Scene (building a scene, a
// user's edit), named by the edit the bench says it is making.
//
// A journal that is not running records nothing and costs one branch per
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/types.h"

namespace host {

enum class ChangeKind {
  parent,      // an object left its parent or the top level, or went under one
  placement,   // an object's local matrix was set
  world,       // an object's world matrix is about to move with its ancestor's change
  parameter,   // a parameter of a node's container was set by the module
  life_begun,  // a node was made
  life_ended,  // a node was deleted (each object and tag of a subtree has its own)
};

enum class CauseKind {
  module,     // a host service the module called
  animation,  // the keys of a pass
  bench,      // the Scene's own interface: building a scene, a user's edit
};

// A call into the module that the Scene made.
struct ModuleCall {
  enum class Kind { evaluation, message };
  Kind kind = Kind::evaluation;
  const HostNode* tag = nullptr;
  const HostObject* object = nullptr;  // an evaluation's object
  std::int32_t type = 0;               // a message's type
  std::int32_t command = 0;            // a command message: the first level of its description id
  bool returned = false;               // false: the run stopped in it
};

struct ChangeCause {
  CauseKind kind = CauseKind::bench;
  const char* service = nullptr;  // module: the entry's name
  // module: the call into the module it came in, an index into calls() + 1;
  // 0 for a call the Scene did not make (a lifecycle action).
  std::size_t call = 0;
  std::string edit;  // bench: the edit the bench named; empty: none
};

struct Change {
  ChangeKind kind = ChangeKind::placement;
  const HostNode* node = nullptr;
  ChangeCause cause;
  // Objects: the parent (null: the top level or out of the hierarchy) and the
  // world matrix, just before and just after the change.
  const HostNode* parent_before = nullptr;
  const HostNode* parent_after = nullptr;
  Matrix world_before{};
  Matrix world_after{};
  // An object's parent: the document it is in after the change (null: none).
  const HostDocument* document_after = nullptr;
  std::int32_t parameter = 0;  // parameter: its id
};

class Journal {
 public:
  void start() { running_ = true; }
  void stop() { running_ = false; }
  bool running() const { return running_; }

  const std::vector<Change>& changes() const { return changes_; }
  const std::vector<ModuleCall>& calls() const { return calls_; }
  // Forgets every entry (a reader has read them); the counts start again.
  void clear() {
    changes_.clear();
    calls_.clear();
    ++epoch_;
  }
  // Counts the clears: the host's mark of the objects recorded since.
  std::uint32_t epoch() const { return epoch_; }

  // The edit the bench is making, named in the cause of what it changes
  // until end_edit.
  void begin_edit(std::string name) { edit_ = std::move(name); }
  void end_edit() { edit_.clear(); }

  // The host's side.
  void add(Change c) { changes_.push_back(std::move(c)); }
  std::size_t begin_call(ModuleCall call) {
    calls_.push_back(call);
    return calls_.size();
  }
  void returned(std::size_t call) { calls_[call - 1].returned = true; }
  const std::string& edit() const { return edit_; }

 private:
  bool running_ = false;
  std::uint32_t epoch_ = 1;
  std::vector<Change> changes_;
  std::vector<ModuleCall> calls_;
  std::string edit_;
};

}  // namespace host

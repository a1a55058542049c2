// The host's journal of changes: each change to a scene while the journal
// runs, in the order the host made it, with its cause. It is the one way to
// observe the scene: the runner, the invariants and the report read it.
//
// A change is an object's parent (it left a parent or the top level, or went
// under one), an object's placement (its local matrix, and so its world
// matrix and its subtree's), a parameter of a node's container set by the
// module or by a user's edit, and a node's life begun or ended. Object entries carry the
// object's parent and world matrix just before and just after the change.
//
// The cause says who made it: the module, through a host call (its entry
// and its number, as the trace numbers it), within a call into the module
// (an evaluation, a message, or another entry); the animation of a pass; or
// the bench through the Scene (building a scene, a user's edit). Every
// change and every call into the module made while the bench makes an edit
// names that edit ("press Capture Pose", "advance from frame 3"), whoever
// made the change within it; a reader that never asks for the names turns
// them off (keep_names), and the edits are then told apart by number only.
//
// A journal that is not running records nothing and costs one branch per
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abi/types.h"

namespace host {

enum class ChangeKind {
  parent,      // an object left its parent or the top level, or went under one
  placement,   // an object's local matrix was set
  world,       // an object's world matrix is about to move with its ancestor's change
  parameter,   // a parameter of a node's container was set (by the module or an edit)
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
  std::size_t edit = 0;                // the edit it came in: an index into edits() + 1; 0: none
};

struct ChangeCause {
  CauseKind kind = CauseKind::bench;
  const char* service = nullptr;  // module: the host call's entry name
  // module: the host call's number in the Host's life, counted from 1 (a
  // trace record of it has the same number).
  std::uint32_t host_call = 0;
  // module: the call into the module it came in, an index into calls() + 1;
  // 0 for a call the Scene did not make (a lifecycle action).
  std::size_t call = 0;
  // The edit the bench was making, an index into edits() + 1; 0: none.
  std::size_t edit = 0;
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
  // Whether edits keep their names (the default). A reader that never asks
  // for them (a soak, a run) turns them off: each edit is still told apart
  // by its number, and its name reads as empty.
  void keep_names(bool keep) { names_ = keep; }
  bool names_kept() const { return names_; }

  const std::vector<Change>& changes() const { return changes_; }
  const std::vector<ModuleCall>& calls() const { return calls_; }
  // The names of the edits the entries name.
  const std::vector<std::string>& edits() const { return edits_; }
  // The name of edit `edit` (as a cause or a call names it); empty for none.
  std::string_view edit_name(std::size_t edit) const {
    return edit && edit <= edits_.size() ? std::string_view(edits_[edit - 1]) : std::string_view();
  }
  // Forgets every entry (a reader has read them); the counts start again.
  // An edit under way stays, the first of edits().
  void clear() {
    changes_.clear();
    calls_.clear();
    if (edit_) {
      if (edit_ != 1) edits_.front() = std::move(edits_[edit_ - 1]);
      edits_.resize(1);
      edit_ = 1;
    } else {
      edits_.clear();
    }
    ++epoch_;
  }
  // Counts the clears: the host's mark of the objects recorded since.
  std::uint32_t epoch() const { return epoch_; }

  // The edit the bench is making, named by every entry until end_edit.
  void begin_edit(std::string name) {
    edits_.push_back(std::move(name));
    edit_ = edits_.size();
  }
  void end_edit() { edit_ = 0; }

  // The host's side.
  void add(Change c) { changes_.push_back(std::move(c)); }
  std::size_t begin_call(ModuleCall call) {
    call.edit = edit_;
    calls_.push_back(call);
    return calls_.size();
  }
  void returned(std::size_t call) { calls_[call - 1].returned = true; }
  // The edit under way, as a cause names it; 0: none.
  std::size_t edit() const { return edit_; }

 private:
  bool running_ = false;
  bool names_ = true;
  std::uint32_t epoch_ = 1;
  std::vector<Change> changes_;
  std::vector<ModuleCall> calls_;
  std::vector<std::string> edits_;
  std::size_t edit_ = 0;  // the edit under way: an index into edits_ + 1
};

// Names an edit in a journal for the scope's life; the name is made (by
// calling `name`) only when the journal runs and keeps names.
class NamedEdit {
 public:
  template <typename F>
  NamedEdit(Journal& journal, F&& name) : journal_(journal) {
    if (journal_.running()) journal_.begin_edit(journal_.names_kept() ? name() : std::string());
  }
  ~NamedEdit() { journal_.end_edit(); }
  NamedEdit(const NamedEdit&) = delete;
  NamedEdit& operator=(const NamedEdit&) = delete;

 private:
  Journal& journal_;
};

}  // namespace host

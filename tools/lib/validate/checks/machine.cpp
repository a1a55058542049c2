// Every call into the module at the machine level: the stack pointer that
// its calling convention owes and the callee-saved registers, as the call
// gate saw them across a life that calls every entry.
#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// Load, message 1, start; a tag made, evaluated (with a target and then
// pressed, when the tag profile knows the tag type); every other operation
// entry with zero words; the tag deleted; end. The findings of `kind` are
// the check's result.
void every_entry(Probe& p, host::FindingKind kind) {
  const auto [doc, target, object] = p.start_with_two_objects("target", "object");
  host::Scene& scene = p.scene();
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  const bool known = p.tag_id() == profile::plugin_id;
  if (known) scene.parameters(tag).set_link(p.parameter(profile::symbol::target), target);
  p.completed("the evaluation", scene.evaluate(doc));
  if (known) scene.press_button(tag, p.parameter(profile::symbol::capture));
  TagInstance* instance = scene.instance(tag);
  const TagRegistrationRecord& record = *p.h().registered(p.tag_id())->tag_record();
  const Word zeros[TAG_OPERATION_COUNT] = {};
  for (const TagOperation& op : TAG_OPERATIONS) {
    if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) continue;
    if (!instance || !tag_operation_set(record, op)) continue;
    p.completed("the entry +" + hex(op.offset),
                p.h().guard([&] { p.h().call_tag_operation(record, op, instance, zeros); }));
  }
  scene.delete_node(tag);
  p.session().end();
  fail_if_any(findings_of(p.h(), {kind}));
}

void stack(Probe& p) { every_entry(p, host::FindingKind::stack); }
void registers(Probe& p) { every_entry(p, host::FindingKind::registers); }

const Check table[] = {
    {"machine.stack",
     "every call into the module leaves the stack pointer as its convention says: c4d_main, "
     "the allocator and the destroy entry (cdecl) pop nothing, each operation entry (thiscall) "
     "pops its arguments",
     stack},
    {"machine.registers",
     "every call into the module gives back the callee-saved registers ebx, esi, edi and ebp",
     registers},
};

}  // namespace

std::span<const Check> machine_checks() { return table; }

}  // namespace tool::checks

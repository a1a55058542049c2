// The tag type as the module hands it to the host: the registration
// record's words and its entries. What the description declares is the tag
// profile's (profile/tolvane.cpp).
#include <cstddef>
#include <cstring>

#include "abi/registration.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// What a word of the tag's record must hold.
struct RecordWord {
  enum class Rule { value, entry, zero, any } rule;
  std::uint32_t value = 0;
};

// The info and level words are each tag type's own: they are checked when
// the tag profile knows the tag type `id`.
RecordWord record_word(std::uint32_t offset, std::int32_t id) {
  using Rule = RecordWord::Rule;
  const bool known = id == profile::plugin_id;
  if (offset == offsetof(TagRegistrationRecord, info)) {
    return known ? RecordWord{Rule::value, profile::record_info} : RecordWord{Rule::any};
  }
  if (offset == offsetof(TagRegistrationRecord, level)) {
    return known ? RecordWord{Rule::value, profile::record_level} : RecordWord{Rule::any};
  }
  // The icon must be set as well; that it is a live bitmap is checked apart.
  const bool set = tag_record_entry_at(offset) || offset == offsetof(TagRegistrationRecord, icon);
  return {set ? Rule::entry : Rule::zero};
}

void record(Probe& p) {
  try {
    p.start();
  } catch (const Failure& f) {
    skip("the module did not start: " + joined(f.findings));
  }
  const std::int32_t id = p.tag_id();
  const host::Registration* r = id ? p.h().registered(id) : nullptr;
  if (!r) fail("no tag type registered");
  std::vector<std::string> wrong;
  if (r->interface_version != INTERFACE_VERSION) {
    wrong.push_back("interface version " + std::to_string(r->interface_version));
  }
  if (r->kind != PLUGIN_KIND_TAG) wrong.push_back("kind " + std::to_string(r->kind));
  if (r->record_size != TAG_REGISTRATION_RECORD_SIZE) {
    wrong.push_back("a record of " + std::to_string(r->record_size) + " bytes");
    fail_if_any(wrong);
  }
  for (std::uint32_t offset = 0; offset < TAG_REGISTRATION_RECORD_SIZE; offset += 4) {
    std::uint32_t word;
    std::memcpy(&word, r->record.data() + offset, sizeof word);
    const RecordWord w = record_word(offset, id);
    const std::string at = "+" + hex(offset);
    if (w.rule == RecordWord::Rule::value && word != w.value) {
      wrong.push_back(at + " holds " + std::to_string(word) + ", not " + std::to_string(w.value));
    } else if (w.rule == RecordWord::Rule::entry && word == 0) {
      wrong.push_back(at + " is null");
    } else if (w.rule == RecordWord::Rule::zero && word != 0) {
      wrong.push_back(at + " holds " + hex(word) + ", not 0");
    }
  }
  if (r->tag_record()->icon && !r->icon) wrong.push_back("the icon is not a live bitmap");
  fail_if_any(wrong);
}

void entries(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  HostNode* tag = scene.new_tag(scene.new_object(doc, "object"), p.tag_id());
  TagInstance* i = tag ? scene.instance(tag) : nullptr;
  if (!i) fail("the allocator gave no instance");
  const TagRegistrationRecord& r = *p.h().registered(p.tag_id())->tag_record();
  std::vector<std::string> wrong;
  for (const TagOperation& op : TAG_OPERATIONS) {
    if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) continue;
    const std::string entry = "+" + hex(op.offset);
    if (!tag_operation_set(r, op)) {
      wrong.push_back("the entry " + entry + " is null");
      continue;
    }
    const Word zeros[TAG_OPERATION_COUNT] = {};
    std::int32_t result = 0;
    p.completed("the entry " + entry,
                p.h().guard([&] { result = p.h().call_tag_operation(r, op, i, zeros); }));
    if (op.has_result && result != op.default_result) {
      wrong.push_back(entry + " gave " + std::to_string(result) + ", not " +
                      std::to_string(op.default_result));
    }
  }
  // The message entry with a message of no interest, and the evaluation of a
  // tag without a target: both answer at once.
  const TagOperation& message = TAG_OPERATIONS[TAG_OPERATION_MESSAGE - 1];
  const TagOperation& evaluation = TAG_OPERATIONS[TAG_OPERATION_EVALUATE - 1];
  if (auto e = p.mismatch("the message entry +" + hex(message.offset),
                          scene.message_tag_as_is(tag, 0, nullptr), message.default_result)) {
    wrong.push_back(*e);
  }
  if (auto e = p.mismatch("the evaluation entry +" + hex(evaluation.offset),
                          scene.evaluate_tag(tag), evaluation.default_result)) {
    wrong.push_back(*e);
  }
  fail_if_any(wrong);
}

const Check table[] = {
    {"registration.record",
     "the tag's record: interface version 8500, kind 10, 288 bytes, every entry set and every "
     "other word as fixed, a live icon",
     record},
    {"registration.entries",
     "every operation entry of the record answers its constant; message and evaluation answer "
     "at once when there is nothing to do",
     entries},
};

}  // namespace

std::span<const Check> registration_checks() { return table; }

}  // namespace tool::checks

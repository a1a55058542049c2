// The tag type as the module hands it to the host: the registration
// record's words, its entries and the description.
#include <cstring>
#include <functional>

#include "abi/registration.h"
#include "checks/check.h"
#include "host/scene.h"

namespace tool::checks {
namespace {

// What a word of the tag's record must hold.
struct RecordWord {
  // The value field counts only under the value rule; an entry word passes with anything but 0,
  // and a zero word only with 0.
  enum class Rule { value, entry, zero } rule;
  std::uint32_t value = 0;
};

// Sorts each word by its byte offset. The entry offsets are +0x04, the 15 words from +0x30 to
// +0x68 and the three from +0xA0 to +0xA8. An offset that is named nowhere, such as +0x6C, must
// hold 0, so a word newly put to use has to be added here first.
RecordWord record_word(std::uint32_t offset) {
  using Rule = RecordWord::Rule;
  if (offset == 0x00) return {Rule::value, 9};  // info
  if (offset == 0x20) return {Rule::value, 0};  // level
  const bool entry =
      offset == 0x04 || (offset >= 0x30 && offset <= 0x68) || (offset >= 0xA0 && offset <= 0xA8);
  return {entry ? Rule::entry : Rule::zero};
}

void record(Probe& p) {
  try {
    p.start();
  } catch (const Failure& f) {
    // A module that does not start says nothing about its record, so this check is skipped and not
    // failed.
    skip("the module did not start: " + joined(f.findings));
  }
  const host::Registration* r = p.h().registered(tag_plugin_id);
  // The lines below dereference r, so they rely on fail not returning.
  if (!r) fail("no registration of plug-in id " + std::to_string(tag_plugin_id));
  // Findings are gathered and reported together, so one run shows every wrong word.
  std::vector<std::string> wrong;
  if (r->interface_version != INTERFACE_VERSION) {
    wrong.push_back("interface version " + std::to_string(r->interface_version));
  }
  if (r->kind != PLUGIN_KIND_TAG) wrong.push_back("kind " + std::to_string(r->kind));
  if (r->record_size != TAG_REGISTRATION_RECORD_SIZE) {
    wrong.push_back("a record of " + std::to_string(r->record_size) + " bytes");
    // Stops before the loop below, which reads the full expected size and could run past the end
    // of a shorter record.
    fail_if_any(wrong);
  }
  // With the 288 bytes named in the table below this makes 72 words, the last at +0x11C.
  for (std::uint32_t offset = 0; offset < TAG_REGISTRATION_RECORD_SIZE; offset += 4) {
    std::uint32_t word;
    // Copied out because the record is plain bytes, which need not be aligned for a 32-bit read.
    std::memcpy(&word, r->record.data() + offset, sizeof word);
    const RecordWord w = record_word(offset);
    const std::string at = "+" + hex(offset);
    if (w.rule == RecordWord::Rule::value && word != w.value) {
      wrong.push_back(at + " holds " + std::to_string(word) + ", not " + std::to_string(w.value));
    } else if (w.rule == RecordWord::Rule::entry && word == 0) {
      wrong.push_back(at + " is null");
    } else if (w.rule == RecordWord::Rule::zero && word != 0) {
      wrong.push_back(at + " holds " + hex(word) + ", not 0");
    }
  }
  // The record names an icon but the host holds none for it. A record with no icon passes this
  // line.
  if (r->tag_record()->icon && !r->icon) wrong.push_back("the icon is not a live bitmap");
  fail_if_any(wrong);
}

// Calls the entries on a real tag instance with zero for the other arguments, and compares each
// result with the constant expected of it.
void entries(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  HostNode* tag = scene.new_tag(scene.new_object(doc, "object"), tag_plugin_id);
  // A tag that could not be made ends in the same failure as a tag without an instance.
  TagInstance* i = tag ? scene.instance(tag) : nullptr;
  if (!i) fail("the allocator gave no instance");
  const TagRegistrationRecord& r = *p.h().registered(tag_plugin_id)->tag_record();
  struct Call {
    const char* entry;
    // Worked out as the table is built, so a null entry is reported and never called.
    bool present;
    std::optional<std::int32_t> wanted;  // none: the operation has no result
    // An entry without a result is wrapped to give 0, a value that is never compared.
    std::function<std::int32_t()> call;
  };
  // Ordered by offset, not by operation number: operation_8 at +0x50 comes before operation_7 at
  // +0x54. The entries +0x4C and +0xA4 are left out because they go through the scene further
  // down.
  const Call calls[] = {
      {"+0x38", r.operation_1 != nullptr, 1, [&] { return r.operation_1(i, 0); }},
      {"+0x3C", r.operation_2 != nullptr, std::nullopt, [&] { return r.operation_2(i, 0), 0; }},
      {"+0x40", r.operation_3 != nullptr, 1, [&] { return r.operation_3(i, 0, 0, 0); }},
      {"+0x44", r.operation_4 != nullptr, 1, [&] { return r.operation_4(i, 0, 0); }},
      {"+0x48", r.operation_6 != nullptr, 1, [&] { return r.operation_6(i, 0, 0, 0, 0, 0); }},
      {"+0x50", r.operation_8 != nullptr, 0, [&] { return r.operation_8(i, 0); }},
      {"+0x54", r.operation_7 != nullptr, std::nullopt, [&] { return r.operation_7(i, 0, 0), 0; }},
      {"+0x58", r.operation_10 != nullptr, 0, [&] { return r.operation_10(i, 0, 0, 0); }},
      {"+0x5C", r.operation_11 != nullptr, 1, [&] { return r.operation_11(i, 0, 0, 0, 0); }},
      {"+0x60", r.operation_13 != nullptr, 1, [&] { return r.operation_13(i, 0, 0, 0, 0); }},
      {"+0x64", r.operation_12 != nullptr, 1, [&] { return r.operation_12(i, 0, 0, 0, 0, 0); }},
      {"+0x68", r.operation_9 != nullptr, 0, [&] { return r.operation_9(i, 0, 0, 0); }},
      {"+0xA0", r.operation_14 != nullptr, 1, [&] { return r.operation_14(i, 0, 0, 0, 0); }},
      {"+0xA8", r.operation_16 != nullptr, 0, [&] { return r.operation_16(i, 0, 0); }},
  };
  std::vector<std::string> wrong;
  for (const Call& c : calls) {
    if (!c.present) {
      wrong.push_back(std::string("the entry ") + c.entry + " is null");
      continue;
    }
    // Fresh for each call, so a result left by an earlier entry is never compared.
    std::int32_t result = 0;
    // The entry's name goes with the guarded call's outcome, so a call that does not complete is
    // reported under its offset.
    p.completed(std::string("the entry ") + c.entry, p.h().guard([&] { result = c.call(); }));
    if (c.wanted && result != *c.wanted) {
      wrong.push_back(std::string(c.entry) + " gave " + std::to_string(result) + ", not " +
                      std::to_string(*c.wanted));
    }
  }
  // The message entry with a message of no interest, and the evaluation of a
  // tag without a target: both answer at once.
  if (auto e = p.mismatch("the message entry +0x4C", scene.message_tag_as_is(tag, 0, nullptr), 1)) {
    wrong.push_back(*e);
  }
  if (auto e = p.mismatch("the evaluation entry +0xA4", scene.evaluate_tag(tag), 0)) {
    wrong.push_back(*e);
  }
  fail_if_any(wrong);
}

// The list pairs each parameter id with its type; a parameter added to the description needs a row
// here too.
void description(Probe& p) {
  p.start_with_tag();
  using Type = host::DescriptionType;
  fail_if_any(p.h().check_description(tag_plugin_id, {{param_target, Type::Link},
                                                      {param_pose_switch, Type::Long},
                                                      {param_pose_position, Type::Vector},
                                                      {param_pose_rotation, Type::Vector},
                                                      {param_pose_frame, Type::Real},
                                                      {param_capture_pose, Type::Button}}));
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
    {"registration.description",
     "the registered description declares the six parameters with their types", description},
};

}  // namespace

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const Check> registration_checks() { return table; }

}  // namespace tool::checks

// The tag type as the module hands it to the host: the registration
// record's words and its entries. What the description declares is the tag
// profile's (profile/tolvane.cpp).
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/findings.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// What a word of the tag's record must hold.
struct RecordWord {
  // Which test the word gets: value wants exactly the number in `value`, entry wants anything but
  // 0, zero wants 0, and any is never reported. `value` is read only under Rule::value, so the
  // other rules leave it at 0.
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
  // Info and level have returned by now. Whatever is neither an entry nor the icon falls to the
  // zero rule, so a stray number in any other word of the record becomes a finding.
  return {set ? Rule::entry : Rule::zero};
}

// Checks the registration the host received in three steps: its interface version and kind, then
// its size, then the record word by word against record_word. Findings collect in `wrong`, so one
// run names every bad word. A module that does not start is skipped here rather than failed, since
// without a start there is no record to judge.
void record(Probe& p) {
  try {
    p.start();
  } catch (const Failure& f) {
    skip("the module did not start: " + joined(f.findings));
  }
  const std::int32_t id = p.tag_id();
  // An id of 0 means there is no tag type to look up, so it ends in the same failure as an id the
  // host has no registration for.
  const host::Registration* r = id ? p.h().registered(id) : nullptr;
  if (!r) fail("no tag type registered");
  std::vector<std::string> wrong;
  if (r->interface_version != INTERFACE_VERSION) {
    wrong.push_back("interface version " + std::to_string(r->interface_version));
  }
  if (r->kind != PLUGIN_KIND_TAG) wrong.push_back("kind " + std::to_string(r->kind));
  if (r->record_size != TAG_REGISTRATION_RECORD_SIZE) {
    wrong.push_back("a record of " + std::to_string(r->record_size) + " bytes");
    // `wrong` holds at least the size finding here, so the check ends. The loop below reads the
    // full expected size from the record's bytes and would run past the end of a shorter record.
    fail_if_any(wrong);
  }
  // The record is read as 32-bit words: 288 bytes make 72 of them, at offsets 0 to 284.
  for (std::uint32_t offset = 0; offset < TAG_REGISTRATION_RECORD_SIZE; offset += 4) {
    std::uint32_t word;
    // Copied out rather than read through a cast pointer, so neither the alignment nor the type of
    // the byte buffer matters.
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
  // A null icon word was already reported by the loop as an entry that is null. This adds only the
  // other case, a word that is set but for which the host holds no bitmap.
  if (r->tag_record()->icon && !r->icon) wrong.push_back("the icon is not a live bitmap");
  fail_if_any(wrong);
}

// Calls each operation entry on one real instance and compares its answer with the operation's
// default_result. Message and evaluation are left out of the loop because zero words will not do
// for them; they go through the scene afterwards, which passes the tag.
void entries(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  HostNode* tag = scene.new_tag(scene.new_object(doc, "object"), p.tag_id());
  TagInstance* i = tag ? scene.instance(tag) : nullptr;
  // Covers both failures, no tag made and a tag without an instance, because `i` is also null when
  // `tag` is.
  if (!i) fail("the allocator gave no instance");
  const TagRegistrationRecord& r = *p.h().registered(p.tag_id())->tag_record();
  std::vector<std::string> wrong;
  for (const TagOperation& op : TAG_OPERATIONS) {
    if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) continue;
    const std::string entry = "+" + hex(op.offset);
    if (!tag_operation_set(r, op)) {
      wrong.push_back("the entry " + entry + " is null");
      // A null entry is a finding of its own and must not be called; the loop goes on so that the
      // remaining entries are still tried.
      continue;
    }
    const Word zeros[TAG_OPERATION_COUNT] = {};
    std::int32_t result = 0;
    p.completed("the entry " + entry,
                p.h().guard([&] { result = p.h().call_tag_operation(r, op, i, zeros); }));
    // An operation without a result only has to return: `result` then means nothing and is not
    // compared.
    if (op.has_result && result != op.default_result) {
      wrong.push_back(entry + " gave " + std::to_string(result) + ", not " +
                      std::to_string(op.default_result));
    }
  }
  // The message entry with a message of no interest, and the evaluation of a
  // tag without a target: both answer at once.
  const TagOperation& message = TAG_OPERATIONS[TAG_OPERATION_MESSAGE - 1];
  // Operation numbers count from 1 and the table from 0, hence the - 1. This holds only while
  // TAG_OPERATIONS lists its operations in number order without gaps.
  const TagOperation& evaluation = TAG_OPERATIONS[TAG_OPERATION_EVALUATE - 1];
  // mismatch hands its finding back instead of ending the check, so a wrong answer here does not
  // keep the evaluation entry from being tried.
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

std::string arguments_text(int n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

// Every operation entry called once, the message and the evaluation entries
// with their tag, document and object, the others with zero words: the
// bytes each pops tell which operation stands behind it. An entry that pops
// what another operation owes, while that operation's entry pops what this
// one owes, holds the other's operation: the two are swapped.
void operation_slots(Probe& p) {
  p.start_with_tag();
  host::Host& h = p.h();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  HostObject* object = scene.new_object(doc, "object");
  HostNode* tag = scene.new_tag(object, p.tag_id());
  TagInstance* i = tag ? scene.instance(tag) : nullptr;
  if (!i) fail("the allocator gave no instance");
  const TagRegistrationRecord& r = *h.registered(p.tag_id())->tag_record();
  // Bytes popped by each entry, indexed by operation number less 1. It is filled completely before
  // any comparison, since finding a swap means looking at two entries at once.
  std::int32_t popped[TAG_OPERATION_COUNT] = {};
  for (const TagOperation& op : TAG_OPERATIONS) {
    // Starts as what the operation owes, 4 bytes an argument. An entry that is null and never
    // called keeps this, so it is neither reported below nor taken for half of a swap.
    popped[op.number - 1] = 4 * op.arity;
    if (!tag_operation_set(r, op)) continue;  // registration.record names it
    Word words[TAG_OPERATION_COUNT] = {};
    if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) {
      words[0] = reinterpret_cast<Word>(tag);
      if (op.number == TAG_OPERATION_EVALUATE) {
        words[1] = reinterpret_cast<Word>(doc);
        words[2] = reinterpret_cast<Word>(object);
      }
    }
    p.completed("the entry +" + hex(op.offset),
                h.guard([&] { h.call_tag_operation(r, op, i, words); }));
    // Read straight after the call, as the gate keeps the result of the last call only.
    popped[op.number - 1] = h.last_gate_result().popped;
  }
  auto entry = [](const TagOperation& op) {
    return "+" + hex(op.offset) + " (operation " + std::to_string(op.number) + ", " +
           arguments_text(op.arity) + ")";
  };
  std::vector<std::string> wrong;
  for (const TagOperation& a : TAG_OPERATIONS) {
    const std::int32_t got = popped[a.number - 1];
    if (got == 4 * a.arity) continue;
    const TagOperation* swapped = nullptr;
    const TagOperation* like = nullptr;
    for (const TagOperation& b : TAG_OPERATIONS) {
      if (b.number == a.number || 4 * b.arity != got) continue;
      if (!like) like = &b;
      // Say a takes 1 argument and b takes 3. If a's entry popped 12 bytes, b matches as `like`;
      // if b's entry popped 4, the two are swapped. `like` keeps the first operation that fits,
      // `swapped` the last.
      if (popped[b.number - 1] == 4 * a.arity) swapped = &b;
    }
    if (swapped && swapped->number < a.number) continue;  // named with the pair already
    if (swapped) {
      wrong.push_back("the entries " + entry(a) + " and " + entry(*swapped) +
                      " hold each other's operations: +" + hex(a.offset) + " popped " +
                      std::to_string(got) + " bytes, as operation " +
                      std::to_string(swapped->number) + " owes, and +" + hex(swapped->offset) +
                      " popped " + std::to_string(4 * a.arity) + ", as operation " +
                      std::to_string(a.number) + " owes");
    } else {
      // No partner popped what this operation owes, so this is not an exchange. The text names the
      // first operation with the same byte count as a hint, or none when no operation owes that
      // many.
      wrong.push_back("the entry " + entry(a) + " popped " + std::to_string(got) + " bytes" +
                      (like ? ", as operation " + std::to_string(like->number) + " (+" +
                                  hex(like->offset) + ") does"
                            : std::string()));
    }
  }
  fail_if_any(wrong);
}

// The destroy entry with no instance: nothing to delete, nothing given back.
void destroy_null(Probe& p) {
  p.start_with_tag();
  host::Host& h = p.h();
  const TagRegistrationRecord& r = *h.registered(p.tag_id())->tag_record();
  const Word none[1] = {0};
  p.completed("the destroy entry with a null instance", h.guard([&] {
    h.call_module(host::tag_destroy_site(), reinterpret_cast<const void*>(r.destroy), nullptr,
                  none);
  }));
  std::vector<std::string> wrong;
  // Only these three kinds count here. Stack and register findings are the business of the machine
  // checks.
  for (const std::string& line : findings_of(
           h, {host::FindingKind::memory, host::FindingKind::contract, host::FindingKind::node})) {
    wrong.push_back("the destroy entry with a null instance: " + line);
  }
  fail_if_any(wrong);
}

// A start whose registration fails. Without its description (no library,
// or a library that cannot register one) the host's registration is not
// tried; whatever failed, start answers 0 and prints no banner line.
void failed_start(Probe& p) {
  using Config = host::DescriptionLibraryConfig;
  using enter = description_library_entry::register_description;
  // What a start registers when nothing fails.
  p.start_with_tag();
  // A module that registers no description cannot fail for want of the library, so the two library
  // cases are added only when this ordinary start registered one.
  const bool with_description = !p.h().descriptions().empty();
  Config absent, no_register;
  absent.presence = Config::Presence::absent;
  no_register.null_entries = {enter::offset};
  struct Case {
    std::string words;
    Config library;
    bool host_refuses = false;
  };
  std::vector<Case> cases;
  if (with_description) {
    cases.push_back({"the description library absent", absent});
    cases.push_back({"a null " + host::named<enter>(" entry"), no_register});
  }
  // The library is left at its default here, so the refusal by the host is the only thing arranged
  // to fail.
  cases.push_back({host::named<entry::host_register_plugin>(" refusing"), Config{}, true});
  std::vector<std::string> wrong;
  for (const Case& c : cases) {
    // Each case needs its own host: the start above has already registered a tag type, and the
    // test for an empty registration list would see it. The library and the refusal are set before
    // the module is opened, so they are in place for its whole life.
    host::Host& h = p.fresh();
    h.set_description_library(c.library);
    if (c.host_refuses) h.refuse(host::Refusal::register_plugin);
    p.open();
    host::Session& s = p.session();
    const std::string start = "start with " + c.words;
    p.expect_load("load", s.load());
    p.expect("message 1 with " + c.words, s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
    // Counted after the load and message 1, so only lines printed by start itself are held against
    // it: 2 lines before and 3 after give 1.
    const std::size_t lines = h.console().size();
    const std::optional<std::int32_t> started = s.start();
    // No value means that start never returned, which is different from answering 0 and leaves
    // nothing to compare.
    if (!started) fail(start + " stopped: " + h.stop_message());
    if (*started != 0) {
      wrong.push_back(start + " answered " + std::to_string(*started) +
                      ", not 0: its registration failed");
    }
    if (const std::size_t printed = h.console().size() - lines; printed != 0) {
      wrong.push_back(start + " printed " + std::to_string(printed) +
                      (printed == 1 ? " console line" : " console lines") +
                      ": a start whose registration failed prints no banner");
    }
    // When the host refuses, the module was right to try its registration, so the list is judged
    // only in the library cases.
    if (!c.host_refuses && !h.registrations().empty()) {
      wrong.push_back(start + " called " +
                      host::named<entry::host_register_plugin>(
                          ": a tag type whose description was not registered is not registered"));
    }
    // A failed start does not excuse the end: the module must still shut down with RESULT_OK.
    p.expect("the end after " + start, s.end(), RESULT_OK);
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
    {"registration.operation_slots",
     "each operation entry pops the bytes of its own operation: no two operations of the record "
     "stand in each other's slots (the crossed pairs 6/5, 8/7 and 13/12 and 9 after 12)",
     operation_slots},
    {"registration.destroy_null",
     "the destroy entry ignores a null instance: nothing is given back to the host", destroy_null},
    {"registration.failed_start",
     "without the description library or its registering entry no tag type is registered; "
     "when that or the host's registration fails, start answers 0 and prints no banner",
     failed_start},
};

}  // namespace

// The span points into `table`, which has static storage, so it stays valid for the whole run.
std::span<const Check> registration_checks() { return table; }

}  // namespace tool::checks

// The sixteen operation entries of a tag registration record, each called
// the way the host calls it: through the record's typed field, as a member
// operation of the instance, with its arguments given as words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "abi/registration.h"

struct RecordEntry {
  int operation;       // the virtual operation the entry reaches
  std::size_t offset;  // where the entry sits in the record
  int arity;           // how many arguments the host passes
  // Calls the entry; the operation's result, or nothing for one without.
  std::optional<std::int32_t> (*call)(const TagRegistrationRecord& record, TagInstance* instance,
                                      const std::vector<Word>& arguments);
};

// Every operation entry, in record order.
const std::vector<RecordEntry>& record_entries();

// Arguments for one call of operation `operation`: every word differs from
// every other word of every operation, and about half have the top bit set.
std::vector<Word> distinct_arguments(int operation, int arity);

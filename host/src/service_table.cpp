// The service table: every sub-table at its offset, every slot filled. Slots
// the host implements are installed by the service files; every other slot
// holds a trap of its own that names its sub-table and slot.
#include <cstdio>
#include <utility>

#include "state.h"

namespace host::detail {
namespace {

// No object with a destructor may be alive here: stop does not return.
// The sub-table whose address lies at `table` in HostServices, or null.
const TableInfo* table_at(const State& s, std::uint32_t table) {
  for (const TableInfo& t : s.tables) {
    if (t.offset == table) return &t;
  }
  return nullptr;
}

[[noreturn]] void trap_hit(std::uint32_t table, int slot) {
  State& s = state();
  const TableInfo* info = table_at(s, table);
  char text[160];
  std::snprintf(text, sizeof text, "trap: %s slot %d (+0x%02x)", info ? info->name.c_str() : "?",
                slot, 4 * slot);
  if (info) record_trap(table, slot);
  s.host.stop(FindingKind::trap, text);
}

template <std::uint32_t Table, int Slot>
void TOLVANE_CDECL trap() {
  trap_hit(Table, Slot);
}

// A call through the table of a repeated load: a module keeps the table of
// its first load, whatever a later load hands over.
[[noreturn]] void repeated_table_hit(std::uint32_t table, int slot) {
  State& s = state();
  const TableInfo* info = table_at(s, table);
  char text[240];
  std::snprintf(text, sizeof text,
                "a call through the service table of a repeated load (%s slot %d, +0x%02x): a "
                "module keeps the table of its first load",
                info ? info->name.c_str() : "?", slot, 4 * slot);
  s.host.stop(FindingKind::contract, text);
}

template <std::uint32_t Table, int Slot>
void TOLVANE_CDECL repeated_trap() {
  repeated_table_hit(Table, Slot);
}

template <std::uint32_t Table, int Slot>
void TOLVANE_MEMBER_CALL repeated_member_trap(void*) {
  repeated_table_hit(Table, Slot);
}

// The list sub-table's slots are member operations: a trap there must be
// one too, since the callee pops the arguments.
template <std::uint32_t Table, int Slot>
void TOLVANE_MEMBER_CALL member_trap(void*) {
  trap_hit(Table, Slot);
}

template <std::uint32_t Table, bool Member, std::size_t... I>
std::vector<Slot> trap_slots(std::index_sequence<I...>) {
  if constexpr (Member) {
    return {reinterpret_cast<Slot>(&member_trap<Table, int(I)>)...};
  } else {
    return {reinterpret_cast<Slot>(&trap<Table, int(I)>)...};
  }
}

template <std::uint32_t Table, bool Member, std::size_t... I>
std::vector<Slot> repeated_slots(std::index_sequence<I...>) {
  if constexpr (Member) {
    return {reinterpret_cast<Slot>(&repeated_member_trap<Table, int(I)>)...};
  } else {
    return {reinterpret_cast<Slot>(&repeated_trap<Table, int(I)>)...};
  }
}

template <std::uint32_t Table, int Slots, bool Member = false>
void add_table(State& s) {
  s.tables.push_back(TableInfo{Table, trace_table_name(Table), Slots});
  s.slots.push_back(trap_slots<Table, Member>(std::make_index_sequence<Slots>()));
  s.repeated_slots.push_back(repeated_slots<Table, Member>(std::make_index_sequence<Slots>()));
}

template <std::uint32_t Table>
void add_unused(State& s) {
  add_table<Table, 16>(s);
}

template <std::uint32_t... Tables>
void add_unused_tables(State& s, std::integer_sequence<std::uint32_t, Tables...>) {
  (add_unused<Tables>(s), ...);
}

template <std::size_t... I>
constexpr std::integer_sequence<std::uint32_t, std::uint32_t(0x50 + 4 * I)...> words_from_0x50(
    std::index_sequence<I...>) {
  return {};
}

void set_word(HostServices& services, std::uint32_t offset, const void* address) {
  __builtin_memcpy(reinterpret_cast<char*>(&services) + offset, &address, 4);
}

}  // namespace

void build_service_table(State& s) {
  add_table<std::uint32_t(SubTable::general), 128>(s);
  add_table<std::uint32_t(SubTable::container), 64>(s);
  add_table<std::uint32_t(SubTable::string), 48>(s);
  add_table<std::uint32_t(SubTable::bitmap), 32>(s);
  add_table<std::uint32_t(SubTable::filename), 32>(s);
  add_table<std::uint32_t(SubTable::resource), 16>(s);
  add_table<std::uint32_t(SubTable::node), 48>(s);
  add_table<std::uint32_t(SubTable::object), 160>(s);
  add_table<std::uint32_t(SubTable::document), 64>(s);
  add_table<std::uint32_t(SubTable::list), 32, true>(s);
  add_unused_tables(s, std::integer_sequence<std::uint32_t, 0x08, 0x0C, 0x1C, 0x20, 0x28, 0x2C,
                                             0x30, 0x34, 0x38, 0x44>());
  add_unused_tables(s, words_from_0x50(std::make_index_sequence<19>()));

  install_general_services(s);
  install_value_services(s);
  install_scene_services(s);
  install_media_services(s);

  // Slot 0 of the string services is data: the host's empty string.
  for (std::size_t t = 0; t < s.tables.size(); ++t) {
    if (s.tables[t].offset == std::uint32_t(SubTable::string)) {
      s.slots[t][entry::string_empty_slot] = reinterpret_cast<Slot>(s.empty_string);
    }
  }

  s.services.version = default_host_version;
  s.repeated_services.version = default_host_version;
  for (std::size_t t = 0; t < s.tables.size(); ++t) {
    set_word(s.services, s.tables[t].offset, s.slots[t].data());
    set_word(s.repeated_services, s.tables[t].offset, s.repeated_slots[t].data());
  }
}

}  // namespace host::detail

/*
 * Expands the name tables into constant rows, each pairing a slot's member pointer with its text,
 * and fills a NameTable from them in row order, stopping at the first failure.
 */
#include "module/names.h"

#include "module/interp.h"

namespace tarnwick {

namespace {

struct NameEntry {
  Held NameTable::*slot;
  const char* text;
  Py_ssize_t size;  // including the terminating zero
  bool interned;
};

// `sizeof` needs a literal here: "os" gives 3, while a pointer would give its own size.
#define TARNWICK_NAME_ENTRY(slot, text, interned) {&NameTable::slot, text, sizeof(text), interned},
const NameEntry kNameEntries[] = {TARNWICK_NAME_TABLE(TARNWICK_NAME_ENTRY) TARNWICK_FAMILY_NAME_TABLE(TARNWICK_NAME_ENTRY)};
#undef TARNWICK_NAME_ENTRY

static_assert(sizeof(kNameEntries) / sizeof(kNameEntries[0]) == 51 + interp::kFamilyNames,
              "the job uses 51 strings, and the family's own");

}  // namespace

int make_name_table(NameTable& table) noexcept {
  for (const NameEntry& entry : kNameEntries) {
    Ref value = interp::new_name(entry.text, entry.size, entry.interned);
    if (!value) return -1;
    PyObject* stored = value.get();
    (table.*entry.slot).set(std::move(value));
    // The slot owns the string by now, so the plain pointer stays valid.
    if (PyObject_Hash(stored) == -1) return -1;
  }
  return 0;
}

}  // namespace tarnwick

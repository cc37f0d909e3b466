#include "module/names.h"

#include "module/interp.h"

namespace tarnwick {

NameTable names;

namespace {

struct NameEntry {
  Held* slot;
  const char* text;
  Py_ssize_t size;  // including the terminating zero
  bool interned;
};

#define TARNWICK_NAME_ENTRY(slot, text, interned) {&names.slot, text, sizeof(text), interned},
const NameEntry kNameEntries[] = {TARNWICK_NAME_TABLE(TARNWICK_NAME_ENTRY) TARNWICK_PY3_NAME_TABLE(TARNWICK_NAME_ENTRY)};
#undef TARNWICK_NAME_ENTRY

static_assert(sizeof(kNameEntries) / sizeof(kNameEntries[0]) == (PY_MAJOR_VERSION >= 3 ? 54 : 51),
              "the job uses 51 strings, and three more under the 3.x rules");

}  // namespace

int make_name_table() noexcept {
  for (const NameEntry& entry : kNameEntries) {
    Ref value = interp::new_name(entry.text, entry.size, entry.interned);
    if (!value) return -1;
    PyObject* stored = value.get();
    entry.slot->set(std::move(value));
    if (PyObject_Hash(stored) == -1) return -1;
  }
  return 0;
}

}  // namespace tarnwick

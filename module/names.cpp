#include "module/names.h"

namespace tarnwick {

NameTable names;

namespace {

struct NameEntry {
  Held* slot;
  const char* text;
  Py_ssize_t size;  // including the terminating zero
  bool is_text;     // a text (unicode) string rather than a byte string
  bool interned;
};

#define TARNWICK_NAME_ENTRY(slot, text, interned) {&names.slot, text, sizeof(text), false, interned},
const NameEntry kNameEntries[] = {TARNWICK_NAME_TABLE(TARNWICK_NAME_ENTRY)};
#undef TARNWICK_NAME_ENTRY

static_assert(sizeof(kNameEntries) / sizeof(kNameEntries[0]) == 51, "the job uses 51 strings");

// New reference to the entry's string, or null with an exception.
Ref make_string(const NameEntry& entry) noexcept {
  if (entry.is_text) return Ref::steal(PyUnicode_DecodeUTF8(entry.text, entry.size - 1, nullptr));
  if (entry.interned) return Ref::steal(PyString_InternFromString(entry.text));
  return Ref::steal(PyString_FromStringAndSize(entry.text, entry.size - 1));
}

}  // namespace

int make_name_table() noexcept {
  for (const NameEntry& entry : kNameEntries) {
    Ref value = make_string(entry);
    if (!value) return -1;
    PyObject* stored = value.get();
    entry.slot->set(std::move(value));
    if (PyObject_Hash(stored) == -1) return -1;
  }
  return 0;
}

}  // namespace tarnwick

/*
 * Keeps code objects in an array sorted by key, so that lookups can use binary search. Both find
 * and insert rely on search, which needs at least one entry; they test entries_ first, because
 * storage exists only while the table is non-empty. Each entry owns one reference.
 */
#include "module/code_table.h"

namespace tarnwick {

int CodeTable::search(int key) const noexcept {
  if (count_ > 0 && key > entries_[count_ - 1].key) return count_;
  int low = 0, high = count_ - 1, middle = 0;
  while (low < high) {
    middle = low + (high - low) / 2;
    if (key < entries_[middle].key) {
      high = middle;
    } else if (key > entries_[middle].key) {
      low = middle + 1;
    } else {
      return middle;
    }
  }
  // The last middle may lie just below the insertion point: with keys 10, 20, 30, key 15 tries
  // middle 1, then 0, and 15 > 10 gives position 1.
  return key <= entries_[middle].key ? middle : middle + 1;
}

Ref CodeTable::find(int key) const noexcept {
  if (key == 0 || !entries_) return Ref();
  int position = search(key);
  if (position >= count_ || entries_[position].key != key) return Ref();
  return Ref::borrow(entries_[position].code);
}

void CodeTable::insert(int key, PyObject* code) noexcept {
  if (key == 0) return;
  if (!entries_) {
    Entry* room = static_cast<Entry*>(PyMem_Malloc(kGrowth * sizeof(Entry)));
    if (!room) return;
    entries_ = room;
    capacity_ = kGrowth;
    count_ = 1;
    Py_INCREF(code);
    entries_[0] = {key, code};
    return;
  }
  int position = search(key);
  if (position < count_ && entries_[position].key == key) {
    PyObject* old = entries_[position].code;
    Py_INCREF(code);
    entries_[position].code = code;
    // Released last, so that code run by the release finds the new object in the slot.
    Py_DECREF(old);
    return;
  }
  if (count_ == capacity_) {
    int capacity = capacity_ + kGrowth;
    Entry* room = static_cast<Entry*>(PyMem_Realloc(entries_, static_cast<size_t>(capacity) * sizeof(Entry)));
    // A failed realloc leaves the old block valid, so the table stays intact.
    if (!room) return;
    entries_ = room;
    capacity_ = capacity;
  }
  for (int i = count_; i > position; i--) entries_[i] = entries_[i - 1];
  Py_INCREF(code);
  entries_[position] = {key, code};
  count_++;
}

void CodeTable::release_all() noexcept {
  Entry* entries = entries_;
  int count = count_;
  // Emptied before the releases, so that code they run cannot reach entries already released.
  entries_ = nullptr;
  count_ = capacity_ = 0;
  for (int i = 0; i < count; i++) Py_DECREF(entries[i].code);
  PyMem_Free(entries);
}

int CodeTable::visit(visitproc visit, void* arg) const noexcept {
  for (int i = 0; i < count_; i++) {
    if (int status = visit(entries_[i].code, arg)) return status;
  }
  return 0;
}

void CodeTable::forget() noexcept {
  PyMem_Free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
}

}  // namespace tarnwick

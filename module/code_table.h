// Code objects of traceback entries, kept by key so that a repeated failure reuses its code object.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// A sorted array of (key, strong reference) entries. Key 0 is never stored. Part of the module's
// state, which releases it: like `Held`, it has no destructor.
class CodeTable {
 public:
  constexpr CodeTable() noexcept = default;
  CodeTable(const CodeTable&) = delete;
  CodeTable& operator=(const CodeTable&) = delete;

  // New reference to the code object stored under `key`, or empty on a miss.
  Ref find(int key) const noexcept;
  // Stores `code` (borrowed; the table takes its own reference) under `key`, replacing an existing
  // entry. Does nothing for key 0 or when room cannot be allocated.
  void insert(int key, PyObject* code) noexcept;

  int count() const noexcept { return count_; }
  int key_at(int index) const noexcept { return entries_[index].key; }

  // Releases every entry and the storage; the table is empty afterwards.
  void release_all() noexcept;
  // Visits every entry's code object, for the cycle collector.
  int visit(visitproc visit, void* arg) const noexcept;
  // Frees the storage without releasing the entries, whose interpreter is gone; the table is empty.
  void forget() noexcept;

 private:
  struct Entry {
    int key;
    PyObject* code;
  };
  static constexpr int kGrowth = 64;

  // The position of `key`: the entry holding it, or where it would be inserted.
  int search(int key) const noexcept;

  Entry* entries_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

}  // namespace tarnwick

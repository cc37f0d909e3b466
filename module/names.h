// The name table: every identifier and literal string the job uses, made once at initialisation.
#pragma once

#include "module/interp.h"
#include "module/ref.h"

namespace tarnwick {

// The runtime-settings attribute that asks traceback entries for their implementation position.
inline constexpr const char kShowPositionName[] = "cline_in_traceback";

// X(slot, text, interned). Byte strings on 2.7, text strings on 3.x.
#define TARNWICK_NAME_TABLE(X)                          \
  X(os, "os", true)                                     \
  X(sys, "sys", true)                                   \
  X(shutil, "shutil", true)                             \
  X(xml, "xml", true)                                   \
  X(etree, "etree", true)                               \
  X(xml_etree, "xml.etree", true)                       \
  X(ElementTree, "ElementTree", true)                   \
  X(argv, "argv", true)                                 \
  X(path, "path", true)                                 \
  X(exists, "exists", true)                             \
  X(makedirs, "makedirs", true)                         \
  X(join, "join", true)                                 \
  X(listdir, "listdir", true)                           \
  X(splitext, "splitext", true)                         \
  X(parse, "parse", true)                               \
  X(getroot, "getroot", true)                           \
  X(iter, "iter", true)                                 \
  X(text, "text", true)                                 \
  X(lower, "lower", true)                               \
  X(write, "write", true)                               \
  X(encoding, "encoding", true)                         \
  X(copy, "copy", true)                                 \
  X(format, "format", true)                             \
  X(range, "range", true)                               \
  X(dunder_import, "__import__", true)                  \
  X(dunder_test, "__test__", true)                      \
  X(cline_in_traceback, kShowPositionName, true)        \
  X(JPEGImages, "JPEGImages", true)                     \
  X(Annotations, "Annotations", true)                   \
  X(in_dir, "in_dir", true)                             \
  X(out_dir, "out_dir", true)                           \
  X(jpg_in_dir, "jpg_in_dir", true)                     \
  X(xml_in_dir, "xml_in_dir", true)                     \
  X(jpg_out_dir, "jpg_out_dir", true)                   \
  X(xml_out_dir, "xml_out_dir", true)                   \
  X(names, "names", true)                               \
  X(num, "num", true)                                   \
  X(i, "i", true)                                       \
  X(basename, "basename", true)                         \
  X(ext, "ext", true)                                   \
  X(xml_in_file, "xml_in_file", true)                   \
  X(tree, "tree", true)                                 \
  X(root, "root", true)                                 \
  X(name, "name", true)                                 \
  X(xml_out_file, "xml_out_file", true)                 \
  X(jpg_in_file, "jpg_in_file", true)                   \
  X(jpg_out_file, "jpg_out_file", true)                 \
  X(progress_format, "{}/{} {:20} lowercase", false)    \
  X(jpg_suffix, ".jpg", false)                          \
  X(xml_suffix, ".xml", false)                          \
  X(utf_8, "utf-8", false)


// One slot per entry, filled by make_name_table(); part of the module's state (module/state.h).
struct NameTable {
// Only the slot name is used here: `X(os, "os", true)` becomes `Held os;`. It must therefore be a
// valid identifier and differ from every other slot in both tables, while the text is free:
// `dunder_import` holds "__import__" and `jpg_suffix` holds ".jpg".
#define TARNWICK_NAME_SLOT(slot, text, interned) Held slot;
  // The job's strings come first, then those the interpreter family adds. A new row in either
  // table gets its member here, its visit in for_each_name() and its text in make_name_table()
  // without further edits, but a row added to the job's table also changes the count of 51
  // asserted in module/names.cpp.
  TARNWICK_NAME_TABLE(TARNWICK_NAME_SLOT)
  TARNWICK_FAMILY_NAME_TABLE(TARNWICK_NAME_SLOT)
#undef TARNWICK_NAME_SLOT
};

// Calls `each` with every slot of `table` (const or not), in table order.
template <typename Table, typename Each>
inline void for_each_name(Table& table, Each&& each) noexcept {
// Each row becomes one call statement, so `X(os, "os", true)` turns into `each(table.os);`. `each`
// is called by name and never forwarded, because the same callable serves all the slots. With a
// const table the slots arrive const as well.
#define TARNWICK_NAME_VISIT(slot, text, interned) each(table.slot);
  // What `each` returns is dropped, so a visit cannot stop early; a callable that can fail has to
  // remember that itself. It must also accept slots that hold nothing, since make_name_table()
  // leaves the rows after a failed one unset. The function is noexcept, so an exception thrown by
  // `each` would end the process.
  TARNWICK_NAME_TABLE(TARNWICK_NAME_VISIT)
  TARNWICK_FAMILY_NAME_TABLE(TARNWICK_NAME_VISIT)
#undef TARNWICK_NAME_VISIT
}

// Creates every string of `table` and hashes it at once; negative with an exception on failure.
[[nodiscard]] int make_name_table(NameTable& table) noexcept;

}  // namespace tarnwick

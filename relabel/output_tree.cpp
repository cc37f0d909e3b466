// Lines 1 to 21: bind the standard modules, take the two roots, lay out and create the output tree.
#include "module/operations.h"
#include "module/state.h"
#include "relabel/lines.h"
#include "relabel/relabel.h"

namespace tarnwick {
namespace {

// Carries out the opening statements of a Python script through the interpreter's objects: each
// helper covers one statement shape, and run_output_tree calls them in script order. Values pass
// between statements as names in the module namespace, so a helper that reads `sys`, `os` or
// `in_dir` relies on an earlier call having bound it. A helper stops at its first failed step, and
// that ends the whole sequence.
constexpr int kSourceId = kSourceOutputTree;

// Each statement shape takes the statement's line and the caller's position `site`, from which its
// own failure points are numbered (site + 1 ...).

// Lines 1 to 3: `import <module>`.
int import_and_bind(ModuleState& state, Line line, int site, PyObject* module_name) noexcept {
  at_line(state, line);
  Ref module = import_module(state, module_name, nullptr);
  TARNWICK_CHECK_AT(site, 1, module);
  // One string serves as both the module to import and the name to bind. That fits undotted
  // modules such as `os`; in Python, `import a.b` would bind `a`.
  TARNWICK_CHECK_AT(site, 2, bind_global(state, module_name, module.get()) == 0);
  return 0;
}

// Lines 4 and 5: `from <package> import <name>`.
int from_import_and_bind(ModuleState& state, Line line, int site, PyObject* package, PyObject* name) noexcept {
  at_line(state, line);
  Ref from_list = Ref::steal(PyList_New(1));
  TARNWICK_CHECK_AT(site, 1, from_list);
  // PyList_SET_ITEM takes over a reference, while `name` is only borrowed from the caller. Without
  // this extra one, freeing the list would drop a reference the caller still counts on.
  Py_INCREF(name);
  PyList_SET_ITEM(from_list.get(), 0, name);
  // In Python's import protocol a non-empty from-list makes a dotted import yield the last module,
  // so `xml.etree` gives the inner package and not `xml`.
  Ref module = import_module(state, package, from_list.get());
  TARNWICK_CHECK_AT(site, 2, module);
  from_list.reset();
  Ref value = take_name_from_module(module.get(), name);
  TARNWICK_CHECK_AT(site, 3, value);
  TARNWICK_CHECK_AT(site, 4, bind_global(state, name, value.get()) == 0);
  return 0;
}

// Lines 7 and 8: `<target> = sys.argv[<index>]`.
int bind_argument(ModuleState& state, Line line, int site, PyObject* target, Py_ssize_t index) noexcept {
  const NameTable& names = state.names;
  at_line(state, line);
  Ref sys = read_global(state, names.sys.get());
  TARNWICK_CHECK_AT(site, 1, sys);
  Ref argv = get_attrs(std::move(sys), {names.argv.get()});
  TARNWICK_CHECK_AT(site, 2, argv);
  // Index 0 of sys.argv is the script itself, so the two roots sit at 1 and 2. If the list is too
  // short, the lookup fails here and `target` stays unbound.
  Ref value = item_at_constant(argv.get(), index);
  TARNWICK_CHECK_AT(site, 3, value);
  TARNWICK_CHECK_AT(site, 4, bind_global(state, target, value.get()) == 0);
  return 0;
}

// Lines 10 and 11, 18 and 19, 20 and 21: `if not os.path.exists(dir): os.makedirs(dir)`.
int make_dir_if_missing(ModuleState& state, Line test_line, Line make_line, int site, PyObject* dir) noexcept {
  const NameTable& names = state.names;
  at_line(state, test_line);
  Ref os = read_global(state, names.os.get());
  TARNWICK_CHECK_AT(site, 1, os);
  Callee exists = load_method(std::move(os), {names.path.get()}, names.exists.get());
  TARNWICK_CHECK_AT(site, 2, exists);
  Ref dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 3, dir_value);
  Ref found = call_method(exists, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 4, found);
  exists.reset();
  dir_value.reset();
  int is_there = truth_of(found.get());
  // The error case has to be ruled out before the plain test below: a negative result counts as
  // true in C++, so a failed truth test would pass for an existing folder and return 0.
  TARNWICK_CHECK_AT(site, 5, is_there >= 0);
  found.reset();
  if (is_there) return 0;
  at_line(state, make_line);
  // The first `os` reference was moved into load_method, and the script's second statement looks
  // the name up afresh, so `os` and `dir` are both read again instead of being kept from the test.
  os = read_global(state, names.os.get());
  TARNWICK_CHECK_AT(site, 6, os);
  Callee makedirs = load_method(std::move(os), names.makedirs.get());
  TARNWICK_CHECK_AT(site, 7, makedirs);
  dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 8, dir_value);
  Ref made = call_method(makedirs, {dir_value.get()});
  TARNWICK_CHECK_AT(site, 9, made);
  return 0;
}

// Lines 13 to 16: `<target> = os.path.join(<root>, <folder>)`, every argument read through the
// namespace but `folder`.
int bind_joined(ModuleState& state, Line line, int site, PyObject* target, PyObject* root, PyObject* folder) noexcept {
  const NameTable& names = state.names;
  at_line(state, line);
  Ref os = read_global(state, names.os.get());
  TARNWICK_CHECK_AT(site, 1, os);
  Callee join = load_method(std::move(os), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 2, join);
  Ref root_value = read_global(state, root);
  TARNWICK_CHECK_AT(site, 3, root_value);
  // With `in_dir` bound to "data" and the folder "JPEGImages", the result on a POSIX system is
  // "data/JPEGImages".
  Ref joined = call_method(join, {root_value.get(), folder});
  TARNWICK_CHECK_AT(site, 4, joined);
  TARNWICK_CHECK_AT(site, 5, bind_global(state, target, joined.get()) == 0);
  return 0;
}

}  // namespace

int run_output_tree(ModuleState& state) noexcept {
  const NameTable& n = state.names;
  // Each call passes its own TARNWICK_POS, so a failure inside a shared helper still tells which
  // statement it came from.
  if (import_and_bind(state, kImportOs, TARNWICK_POS, n.os.get()) < 0) return -1;
  if (import_and_bind(state, kImportSys, TARNWICK_POS, n.sys.get()) < 0) return -1;
  if (import_and_bind(state, kImportShutil, TARNWICK_POS, n.shutil.get()) < 0) return -1;
  if (from_import_and_bind(state, kImportEtree, TARNWICK_POS, n.xml.get(), n.etree.get()) < 0) return -1;
  if (from_import_and_bind(state, kImportElementTree, TARNWICK_POS, n.xml_etree.get(), n.ElementTree.get()) < 0)
    return -1;
  if (bind_argument(state, kInDir, TARNWICK_POS, n.in_dir.get(), 1) < 0) return -1;
  if (bind_argument(state, kOutDir, TARNWICK_POS, n.out_dir.get(), 2) < 0) return -1;
  if (make_dir_if_missing(state, kTestOutDir, kMakeOutDir, TARNWICK_POS, n.out_dir.get()) < 0) return -1;
  if (bind_joined(state, kJpgInDir, TARNWICK_POS, n.jpg_in_dir.get(), n.in_dir.get(), n.JPEGImages.get()) < 0)
    return -1;
  if (bind_joined(state, kXmlInDir, TARNWICK_POS, n.xml_in_dir.get(), n.in_dir.get(), n.Annotations.get()) < 0)
    return -1;
  if (bind_joined(state, kJpgOutDir, TARNWICK_POS, n.jpg_out_dir.get(), n.out_dir.get(), n.JPEGImages.get()) < 0)
    return -1;
  if (bind_joined(state, kXmlOutDir, TARNWICK_POS, n.xml_out_dir.get(), n.out_dir.get(), n.Annotations.get()) < 0)
    return -1;
  // Only output folders are tested and created. The input folders are just named above, so a
  // missing annotation folder first shows when it is listed.
  if (make_dir_if_missing(state, kTestJpgOutDir, kMakeJpgOutDir, TARNWICK_POS, n.jpg_out_dir.get()) < 0) return -1;
  return make_dir_if_missing(state, kTestXmlOutDir, kMakeXmlOutDir, TARNWICK_POS, n.xml_out_dir.get());
}

}  // namespace tarnwick

// Lines 1 to 21: bind the standard modules, take the two roots, lay out and create the output tree.
#include "module/state.h"
#include "module/operations.h"
#include "relabel/relabel.h"
#include "relabel/source_ids.h"
#include "relabel/statement_shapes.h"

namespace tarnwick {
namespace {

// Lines 1 to 3: `import <module>`.
int import_and_bind(ModuleState& state, int line, int site, PyObject* module_name) noexcept {
  at_line(state, line);
  Ref module = import_module(state, module_name, nullptr);
  TARNWICK_CHECK_AT(site, 1, module);
  TARNWICK_CHECK_AT(site, 2, bind_global(state, module_name, module.get()) == 0);
  return 0;
}

// Lines 4 and 5: `from <package> import <name>`.
int from_import_and_bind(ModuleState& state, int line, int site, PyObject* package, PyObject* name) noexcept {
  at_line(state, line);
  Ref from_list = Ref::steal(PyList_New(1));
  TARNWICK_CHECK_AT(site, 1, from_list);
  Py_INCREF(name);
  PyList_SET_ITEM(from_list.get(), 0, name);
  Ref module = import_module(state, package, from_list.get());
  TARNWICK_CHECK_AT(site, 2, module);
  from_list.reset();
  Ref value = take_name_from_module(module.get(), name);
  TARNWICK_CHECK_AT(site, 3, value);
  TARNWICK_CHECK_AT(site, 4, bind_global(state, name, value.get()) == 0);
  return 0;
}

// Lines 7 and 8: `<target> = sys.argv[<index>]`.
int bind_argument(ModuleState& state, int line, int site, PyObject* target, Py_ssize_t index) noexcept {
  const NameTable& names = state.names;
  at_line(state, line);
  Ref argv = read_dotted(state, names.sys.get(), {names.argv.get()});
  TARNWICK_CHECK_AT(site, 1, argv);
  Ref value = item_at_constant(argv.get(), index);
  TARNWICK_CHECK_AT(site, 2, value);
  TARNWICK_CHECK_AT(site, 3, bind_global(state, target, value.get()) == 0);
  return 0;
}

constexpr int kSourceId = kSourceOutputTree;

}  // namespace

int run_output_tree(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  if (import_and_bind(state, 1, TARNWICK_POS, names.os.get()) < 0) return -1;
  if (import_and_bind(state, 2, TARNWICK_POS, names.sys.get()) < 0) return -1;
  if (import_and_bind(state, 3, TARNWICK_POS, names.shutil.get()) < 0) return -1;
  if (from_import_and_bind(state, 4, TARNWICK_POS, names.xml.get(), names.etree.get()) < 0) return -1;
  if (from_import_and_bind(state, 5, TARNWICK_POS, names.xml_etree.get(), names.ElementTree.get()) < 0) return -1;
  if (bind_argument(state, 7, TARNWICK_POS, names.in_dir.get(), 1) < 0) return -1;
  if (bind_argument(state, 8, TARNWICK_POS, names.out_dir.get(), 2) < 0) return -1;
  if (make_dir_if_missing(state, 10, TARNWICK_POS, names.out_dir.get()) < 0) return -1;
  if (bind_joined(state, 13, TARNWICK_POS, names.jpg_in_dir.get(), names.in_dir.get(), names.JPEGImages.get()) < 0) return -1;
  if (bind_joined(state, 14, TARNWICK_POS, names.xml_in_dir.get(), names.in_dir.get(), names.Annotations.get()) < 0) return -1;
  if (bind_joined(state, 15, TARNWICK_POS, names.jpg_out_dir.get(), names.out_dir.get(), names.JPEGImages.get()) < 0) return -1;
  if (bind_joined(state, 16, TARNWICK_POS, names.xml_out_dir.get(), names.out_dir.get(), names.Annotations.get()) < 0) return -1;
  if (make_dir_if_missing(state, 18, TARNWICK_POS, names.jpg_out_dir.get()) < 0) return -1;
  if (make_dir_if_missing(state, 20, TARNWICK_POS, names.xml_out_dir.get()) < 0) return -1;
  return 0;
}

}  // namespace tarnwick

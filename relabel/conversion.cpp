// Lines 23 to 43: list the input annotations, then convert each entry in listing order.
#include "module/operations.h"
#include "module/state.h"
#include "relabel/lines.h"
#include "relabel/relabel.h"

namespace tarnwick {
namespace {

// Lists a folder of XML annotations and, for each entry, puts its name texts in lower case, saves
// the tree to an output folder, copies the matching image and reports progress. run_conversion()
// binds `names` and `num`; the loop then binds `i` and runs convert_entry(). The steps pass Python
// values to one another through the module's dictionary, not through C++ arguments, so each relies
// on names bound before it. A negative status from a step ends the whole run at the first failure.
constexpr int kSourceId = kSourceConversion;

// Defined below, in line order.
int convert_entry(ModuleState& state) noexcept;
int lowercase_name(ModuleState& state) noexcept;

// Line 23: `names = os.listdir(xml_in_dir)`.
int list_annotations(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kListNames);
  Ref os = read_global(state, names.os.get());
  TARNWICK_CHECK(os);
  // The move leaves `os` empty: the callee now holds whatever the call needs. Loading it before
  // the folder is read keeps Python's order, so a missing `listdir` is reported ahead of a missing
  // `xml_in_dir`.
  Callee listdir = load_method(std::move(os), names.listdir.get());
  TARNWICK_CHECK(listdir);
  Ref folder = read_global(state, names.xml_in_dir.get());
  TARNWICK_CHECK(folder);
  Ref listing = call_method(listdir, {folder.get()});
  TARNWICK_CHECK(listing);
  // The dictionary takes its own reference, so the listing outlives this function's handle.
  TARNWICK_CHECK(bind_global(state, names.names.get(), listing.get()) == 0);
  return 0;
}

// Line 24: `num = len(names)`.
int count_annotations(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kCountNames);
  Ref listing = read_global(state, names.names.get());
  TARNWICK_CHECK(listing);
  // The length is taken once. The loop's range is built from this number and does not follow later
  // changes to `names`.
  Ref count = length_of(listing.get());
  TARNWICK_CHECK(count);
  TARNWICK_CHECK(bind_global(state, names.num.get(), count.get()) == 0);
  return 0;
}

// Line 26: `for i in range(num):` around the entry's statements.
int convert_each_entry(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kForEachPosition);
  Ref count = read_global(state, names.num.get());
  TARNWICK_CHECK(count);
  // With `num` at 3 the positions are 0, 1 and 2; with 0 the first step reports the end and the
  // run succeeds without converting anything.
  Ref positions = call(state.range.get(), {count.get()});
  TARNWICK_CHECK(positions);
  count.reset();
  Iteration walk = Iteration::start(positions.get());
  TARNWICK_CHECK(walk.ok());
  // The walk holds its own reference to the list or iterator, so this handle can go before the
  // loop starts.
  positions.reset();
  for (;;) {
    // The body's statements have moved the recorded line on, so it is set back before each step;
    // otherwise a failure to advance would be reported at the body's last line.
    at_line(state, kForEachPosition);
    Ref position;
    int step = walk.next(position);
    TARNWICK_CHECK(step >= 0);
    if (step == 0) return 0;
    // The body reads its position back through `i`. Rebinding `i` there would change what the body
    // sees but not which position comes next.
    TARNWICK_CHECK(bind_global(state, names.i.get(), position.get()) == 0);
    position.reset();
    // The failing statement has already recorded its position, so the status is passed on without
    // another check that would record this place instead.
    if (convert_entry(state) < 0) return -1;
  }
}

// Line 27: `basename, ext = os.path.splitext(names[i])`.
int split_entry_name(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kSplitName);
  Ref os = read_global(state, names.os.get());
  TARNWICK_CHECK(os);
  Callee splitext = load_method(std::move(os), {names.path.get()}, names.splitext.get());
  TARNWICK_CHECK(splitext);
  Ref listing = read_global(state, names.names.get());
  TARNWICK_CHECK(listing);
  Ref position = read_global(state, names.i.get());
  TARNWICK_CHECK(position);
  Ref entry = item_at_object(listing.get(), position.get());
  TARNWICK_CHECK(entry);
  // `entry` owns its own reference, so the list and the position can be dropped before the call,
  // as the interpreter would have done by then.
  listing.reset();
  position.reset();
  Ref parts = call_method(splitext, {entry.get()});
  TARNWICK_CHECK(parts);
  splitext.reset();
  entry.reset();
  // For an entry "img_7.xml", splitext gives ("img_7", ".xml"), which binds `basename` to "img_7"
  // and `ext` to ".xml".
  TARNWICK_CHECK(unpack_two(state, parts.get(), names.basename.get(), names.ext.get()) == 0);
  return 0;
}

// Lines 28, 36, 39 and 40: `<target> = os.path.join(<dir>, basename + <suffix>)`.
int bind_joined_with_suffix(ModuleState& state, Line line, int site, PyObject* target, PyObject* dir,
                            PyObject* suffix) noexcept {
  // Four source lines share this body, so `site` identifies the caller and the numbers 1 to 7 tell
  // its steps apart. Using a plain check here would give all four lines the same position.
  const NameTable& names = state.names;
  at_line(state, line);
  Ref os = read_global(state, names.os.get());
  TARNWICK_CHECK_AT(site, 1, os);
  Callee join = load_method(std::move(os), {names.path.get()}, names.join.get());
  TARNWICK_CHECK_AT(site, 2, join);
  Ref dir_value = read_global(state, dir);
  TARNWICK_CHECK_AT(site, 3, dir_value);
  Ref basename = read_global(state, names.basename.get());
  TARNWICK_CHECK_AT(site, 4, basename);
  // With `basename` "img_7", a suffix ".jpg" and a directory "out", this makes "img_7.jpg" and the
  // join then gives "out/img_7.jpg" on POSIX.
  Ref file_name = add(basename.get(), suffix);
  TARNWICK_CHECK_AT(site, 5, file_name);
  basename.reset();
  Ref joined = call_method(join, {dir_value.get(), file_name.get()});
  TARNWICK_CHECK_AT(site, 6, joined);
  TARNWICK_CHECK_AT(site, 7, bind_global(state, target, joined.get()) == 0);
  return 0;
}

// Line 29: `tree = ElementTree.parse(xml_in_file)`.
int parse_annotation(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kParse);
  Ref element_tree = read_global(state, names.ElementTree.get());
  TARNWICK_CHECK(element_tree);
  Callee parse = load_method(std::move(element_tree), names.parse.get());
  TARNWICK_CHECK(parse);
  Ref file = read_global(state, names.xml_in_file.get());
  TARNWICK_CHECK(file);
  Ref tree = call_method(parse, {file.get()});
  TARNWICK_CHECK(tree);
  TARNWICK_CHECK(bind_global(state, names.tree.get(), tree.get()) == 0);
  return 0;
}

// Line 30: `root = tree.getroot()`.
int take_root(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kGetRoot);
  Ref tree = read_global(state, names.tree.get());
  TARNWICK_CHECK(tree);
  Callee getroot = load_method(std::move(tree), names.getroot.get());
  TARNWICK_CHECK(getroot);
  Ref root = call_method(getroot, {});
  TARNWICK_CHECK(root);
  TARNWICK_CHECK(bind_global(state, names.root.get(), root.get()) == 0);
  return 0;
}

// Line 32: `for name in root.iter("name"):` around lines 33 and 34.
int lowercase_names(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kForEachName);
  Ref root = read_global(state, names.root.get());
  TARNWICK_CHECK(root);
  Callee iter = load_method(std::move(root), names.iter.get());
  TARNWICK_CHECK(iter);
  // The string "name" serves twice: here as the tag to search for, and below as the variable each
  // element is bound to.
  Ref elements = call_method(iter, {names.name.get()});
  TARNWICK_CHECK(elements);
  iter.reset();
  // ElementTree's iter() finds matching elements at every depth, in document order. The body
  // replaces only their text, not the tree's structure, so the walk is not disturbed.
  Iteration walk = Iteration::start(elements.get());
  TARNWICK_CHECK(walk.ok());
  elements.reset();
  for (;;) {
    at_line(state, kForEachName);
    Ref element;
    int step = walk.next(element);
    TARNWICK_CHECK(step >= 0);
    if (step == 0) return 0;
    TARNWICK_CHECK(bind_global(state, names.name.get(), element.get()) == 0);
    element.reset();
    if (lowercase_name(state) < 0) return -1;
  }
}

// Lines 33 and 34: `if name.text is not None: name.text = name.text.lower()`.
int lowercase_name(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kTestText);
  Ref element = read_global(state, names.name.get());
  TARNWICK_CHECK(element);
  Ref text = get_attrs(std::move(element), {names.text.get()});
  TARNWICK_CHECK(text);
  // An element such as <name/> has None as its text; it is left untouched and counts as success,
  // since None has no lower().
  if (is_none(text.get())) return 0;
  text.reset();
  at_line(state, kLowerText);
  // The handle was emptied by the move above, and Python looks `name` up again for the second
  // statement. The text is likewise fetched afresh rather than reused from the test.
  element = read_global(state, names.name.get());
  TARNWICK_CHECK(element);
  Callee lower = load_method(std::move(element), {names.text.get()}, names.lower.get());
  TARNWICK_CHECK(lower);
  Ref lowered = call_method(lower, {});
  TARNWICK_CHECK(lowered);
  lower.reset();
  // An assignment evaluates its right side first, so the target element is looked up only after
  // lower() has returned. A text "Dog" is stored back as "dog" on the same element, which is how
  // the change reaches the tree written later.
  element = read_global(state, names.name.get());
  TARNWICK_CHECK(element);
  TARNWICK_CHECK(set_attr(element.get(), names.text.get(), lowered.get()) == 0);
  return 0;
}

// Line 37: `tree.write(xml_out_file, encoding="utf-8")`.
int write_annotation(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kWrite);
  Ref tree = read_global(state, names.tree.get());
  TARNWICK_CHECK(tree);
  Callee write = load_method(std::move(tree), names.write.get());
  TARNWICK_CHECK(write);
  Ref file = read_global(state, names.xml_out_file.get());
  TARNWICK_CHECK(file);
  // The keyword tuple has one name, so the last argument becomes `encoding` and the file stays
  // positional. Adding an argument after the encoding would shift that pairing.
  Ref written = call_method(write, {file.get(), names.utf_8.get()}, state.encoding_keyword.get());
  TARNWICK_CHECK(written);
  return 0;
}

// Line 41: `shutil.copy(jpg_in_file, jpg_out_file)`.
int copy_image(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kCopyImage);
  Ref shutil = read_global(state, names.shutil.get());
  TARNWICK_CHECK(shutil);
  Callee copy = load_method(std::move(shutil), names.copy.get());
  TARNWICK_CHECK(copy);
  Ref source = read_global(state, names.jpg_in_file.get());
  TARNWICK_CHECK(source);
  Ref target = read_global(state, names.jpg_out_file.get());
  TARNWICK_CHECK(target);
  // Source comes first, then target; the result is checked only for failure and then dropped.
  Ref copied = call_method(copy, {source.get(), target.get()});
  TARNWICK_CHECK(copied);
  return 0;
}

// Line 43's argument: `"{}/{} {:20} lowercase".format(i + 1, num, basename)`, its temporaries released
// on return.
int format_progress(ModuleState& state, Ref& line) noexcept {
  const NameTable& names = state.names;
  // The callers set the line before coming here. The state owns the format string, so the borrowed
  // overload of load_method() is used and nothing is handed over.
  Callee format = load_method(names.progress_format.get(), names.format.get());
  TARNWICK_CHECK(format);
  Ref position = read_global(state, names.i.get());
  TARNWICK_CHECK(position);
  // Positions count from 0 but are shown from 1. For `i` 0, `num` 12 and `basename` "img_7" the
  // text starts "1/12 img_7", with the name padded to 20 characters; longer names are not cut.
  Ref ordinal = add_one(state, position.get());
  TARNWICK_CHECK(ordinal);
  position.reset();
  Ref count = read_global(state, names.num.get());
  TARNWICK_CHECK(count);
  Ref basename = read_global(state, names.basename.get());
  TARNWICK_CHECK(basename);
  line = call_method(format, {ordinal.get(), count.get(), basename.get()});
  TARNWICK_CHECK(line);
  return 0;
}

#if PY_MAJOR_VERSION >= 3
// Line 43 on 3.x: `print(...)`, a call of whatever `print` names at this moment, read before its
// argument is made.
int print_progress(ModuleState& state) noexcept {
  const NameTable& names = state.names;
  at_line(state, kPrintProgress);
  Ref print = read_global(state, names.print.get());
  TARNWICK_CHECK(print);
  Ref line;
  // A failure inside has recorded its own position, so only the status is returned.
  if (format_progress(state, line) < 0) return -1;
  Ref printed = call(print.get(), {line.get()});
  TARNWICK_CHECK(printed);
  return 0;
}
#else
// Line 43 on 2.7: the print statement `print "{}/{} {:20} lowercase".format(i + 1, num, basename)`.
int print_progress(ModuleState& state) noexcept {
  at_line(state, kPrintProgress);
  Ref line;
  if (format_progress(state, line) < 0) return -1;
  TARNWICK_CHECK(print_one(line.get()) == 0);
  return 0;
}
#endif

// Flattened: the operations of every statement here are compiled into this one function, so that the
// per-entry path spends nothing on calls and returns of its own between the interpreter calls it makes.
[[gnu::flatten]] int convert_entry(ModuleState& state) noexcept {
  const NameTable& n = state.names;
  // This must run first: the four path joins and the progress line all read the `basename` it
  // binds.
  if (split_entry_name(state) < 0) return -1;
  if (bind_joined_with_suffix(state, kXmlInFile, TARNWICK_POS, n.xml_in_file.get(), n.xml_in_dir.get(),
                              n.xml_suffix.get()) < 0)
    return -1;
  if (parse_annotation(state) < 0) return -1;
  if (take_root(state) < 0) return -1;
  if (lowercase_names(state) < 0) return -1;
  // TARNWICK_POS is written at each call, not inside the shared helper, so that every use carries
  // its own position.
  if (bind_joined_with_suffix(state, kXmlOutFile, TARNWICK_POS, n.xml_out_file.get(), n.xml_out_dir.get(),
                              n.xml_suffix.get()) < 0)
    return -1;
  if (write_annotation(state) < 0) return -1;
  if (bind_joined_with_suffix(state, kJpgInFile, TARNWICK_POS, n.jpg_in_file.get(), n.jpg_in_dir.get(),
                              n.jpg_suffix.get()) < 0)
    return -1;
  if (bind_joined_with_suffix(state, kJpgOutFile, TARNWICK_POS, n.jpg_out_file.get(), n.jpg_out_dir.get(),
                              n.jpg_suffix.get()) < 0)
    return -1;
  // The XML output is already written at this point. If the copy fails, that file stays, no
  // progress line is printed and later entries are not visited.
  if (copy_image(state) < 0) return -1;
  return print_progress(state);
}

}  // namespace

int run_conversion(ModuleState& state) noexcept {
  // The order is fixed: counting reads the `names` bound here, and the loop reads the `num` bound
  // by counting.
  if (list_annotations(state) < 0) return -1;
  if (count_annotations(state) < 0) return -1;
  return convert_each_entry(state);
}

}  // namespace tarnwick

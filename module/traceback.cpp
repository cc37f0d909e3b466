#include "module/traceback.h"

#include "module/failure.h"
#include "module/interp.h"

namespace tarnwick {
namespace {

// The settings attribute `name`: 1 with its value in `value`, 0 when it is missing, negative when the
// lookup itself failed. A module's dictionary is asked directly; any other object's failed attribute
// get counts as missing.
int read_setting(PyObject* settings, PyObject* name, Ref& value) noexcept {
  if (PyModule_Check(settings)) {
    if (PyObject* dict = PyModule_GetDict(settings)) {
      value = Ref::borrow(interp::lookup_name(dict, name));
      if (value) return 1;
      return PyErr_Occurred() ? -1 : 0;
    }
  }
  value = Ref::steal(PyObject_GetAttr(settings, name));
  if (value) return 1;
  PyErr_Clear();
  return 0;
}

// Whether entries show the implementation position, as the attribute `name` of the settings module
// says. Without a settings module (or a name to ask it with) nothing asks for it, and a lookup that
// fails shows none either. Whatever this raises is discarded: the pending exception is saved first and
// restored last.
bool show_position(PyObject* settings, PyObject* name) noexcept {
  if (!settings || !name) return false;
  interp::ErrorAside failure;
  bool show = false;
  Ref setting;
  int found = read_setting(settings, name, setting);
  if (found == 0) {
    // First use: record the default so that it can be found and changed.
    (void)PyObject_SetAttr(settings, name, Py_False);
  } else if (found > 0) {
    if (setting.get() == Py_True || setting.get() == Py_False)
      show = setting.get() == Py_True;
    else
      show = PyObject_IsTrue(setting.get()) == 1;  // a failing truth test counts as False
  }
  return show;
}

// New reference to a code object that names `function` at `line` of `file`, or empty on failure.
Ref make_code(const char* function, int impl_position, bool show, int line, const char* file,
              const interp::EmptyCode& empty) noexcept {
  char shown[256];
  if (show) {
    PyOS_snprintf(shown, sizeof shown, "%s (%s:%d)", function, kImplSourceName, impl_position);
    function = shown;
  }
  return interp::new_entry_code(function, file, line, empty);
}

// New reference to the entry's frame, its code object made once per key, or empty on failure.
Ref make_entry_frame(const EntryPlace& place, bool show, PyObject* globals, const interp::EmptyCode& empty,
                     CodeTable& codes) noexcept {
  int key = show ? -place.impl_position : place.line;
  Ref code = codes.find(key);
  if (!code) {
    code = make_code(place.function, place.impl_position, show, place.line, place.file, empty);
    if (!code) return code;
    codes.insert(key, code.get());
  }
  PyFrameObject* frame = PyFrame_New(PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code.get()),
                                     globals, nullptr);
  if (frame) interp::set_frame_line(frame, place.line);
  return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

}  // namespace

void add_traceback_entry(const EntryPlace& place, PyObject* globals, PyObject* settings, PyObject* setting_name,
                         const interp::EmptyCode& empty, CodeTable& codes) noexcept {
  bool show = place.impl_position != 0 && show_position(settings, setting_name);
  // The failure's exception is kept aside while the entry is built, so that nothing raised on the
  // way can replace it, and put back whether or not the entry could be added.
  interp::ErrorAside failure;
  Ref frame = make_entry_frame(place, show, globals, empty, codes);
  PyErr_Clear();
  if (!frame) return;
  failure.raise_again();
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) == 0) failure.drop();
}

}  // namespace tarnwick

// An interpreter for the tests, built by them against the 2.7 interpreter library: the plain
// interpreter's command line (its own main), plus a built-in module `_subinterp` whose
// `run_in_subinterp(code)` runs `code` in a new sub-interpreter (Py_NewInterpreter) and ends it again,
// returning 0 when the code ran without an uncaught exception and -1 otherwise. 2.7's own test module
// has no such function; 3.x's `_testcapi.run_in_subinterp` is the same.
//
// Built with TARNWICK_HOST_HOME defined as the interpreter's prefix, where it finds its library.
#include <Python.h>

namespace {

PyObject* run_in_subinterp(PyObject*, PyObject* args) {
  const char* code;
  if (!PyArg_ParseTuple(args, "s:run_in_subinterp", &code)) return nullptr;
  PyThreadState* main_thread = PyThreadState_Swap(nullptr);
  PyThreadState* sub = Py_NewInterpreter();
  if (!sub) {
    PyThreadState_Swap(main_thread);
    PyErr_SetString(PyExc_RuntimeError, "sub-interpreter creation failed");
    return nullptr;
  }
  int status = PyRun_SimpleString(code);
  Py_EndInterpreter(sub);
  PyThreadState_Swap(main_thread);
  return PyInt_FromLong(status);
}

PyMethodDef methods[] = {
    {"run_in_subinterp", run_in_subinterp, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void init_subinterp() { Py_InitModule("_subinterp", methods); }

char home[] = TARNWICK_HOST_HOME;

}  // namespace

int main(int argc, char** argv) {
  Py_SetPythonHome(home);
  Py_SetProgramName(argv[0]);
  PyImport_AppendInittab(const_cast<char*>("_subinterp"), init_subinterp);
  return Py_Main(argc, argv);
}

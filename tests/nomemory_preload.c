/* Allocation failure on demand for 2.7, which has no _testcapi.set_nomemory: preloaded into the
 * interpreter (LD_PRELOAD, after the sanitizer runtime where there is one), it takes the place of
 * the four allocator functions that 2.7's library and the module call through the dynamic symbol
 * table, PyObject_Malloc, PyObject_Realloc, PyMem_Malloc and PyMem_Realloc, and hands each call on to
 * the library's own (the next definition in the lookup order), or refuses it.
 *
 * libpython2.7.so calls all four only through its procedure linkage table, so every call of them
 * comes here. Its PyMem_MALLOC and PyMem_NEW macros call malloc and realloc directly, and those
 * calls are left alone: they are the C library's, and the sanitizer runtime's where it is loaded.
 *
 * tarnwick_nomemory_call() gives a built-in function, made while nothing is refused:
 * call_refusing(start, stop, function, args) calls function(*args) counting the calls, the first
 * `start` succeed and the ones after fail up to call `stop` (all of them when stop is 0), the
 * meaning of 3.x's set_nomemory(start, stop). The refusal begins and ends in C around the call: on
 * 2.7 a call from Python code allocates its argument tuple (and, if that fails, passes the
 * function no tuple at all), and a handler matches its exception through look-ups that allocate
 * (and, if they fail, leaves their MemoryError behind in the error indicator), so neither could
 * be left to Python code while calls are refused.
 *
 * Only functions of the interpreter are used, no data, so that the library loads (and binds them
 * lazily) in any process it is preloaded into, a shell or a compiler started by a test included. */
#include <Python.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef void* (*malloc_fn)(size_t);
typedef void* (*realloc_fn)(void*, size_t);

static malloc_fn next_object_malloc;
static realloc_fn next_object_realloc;
static malloc_fn next_mem_malloc;
static realloc_fn next_mem_realloc;

/* Only the thread holding the interpreter's lock allocates through these. */
static int armed;
static Py_ssize_t calls;
static Py_ssize_t first_refused;
static Py_ssize_t last_refused;

static void* next_definition(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    fprintf(stderr, "nomemory_preload: no %s after the preloaded one: %s\n", name, dlerror());
    abort();
  }
  return found;
}

static int refused(void) {
  if (!armed) return 0;
  ++calls;
  return calls > first_refused && (last_refused <= 0 || calls <= last_refused);
}

void* PyObject_Malloc(size_t size) {
  if (!next_object_malloc) next_object_malloc = (malloc_fn)next_definition("PyObject_Malloc");
  return refused() ? NULL : next_object_malloc(size);
}

void* PyObject_Realloc(void* block, size_t size) {
  if (!next_object_realloc) next_object_realloc = (realloc_fn)next_definition("PyObject_Realloc");
  return refused() ? NULL : next_object_realloc(block, size);
}

void* PyMem_Malloc(size_t size) {
  if (!next_mem_malloc) next_mem_malloc = (malloc_fn)next_definition("PyMem_Malloc");
  return refused() ? NULL : next_mem_malloc(size);
}

void* PyMem_Realloc(void* block, size_t size) {
  if (!next_mem_realloc) next_mem_realloc = (realloc_fn)next_definition("PyMem_Realloc");
  return refused() ? NULL : next_mem_realloc(block, size);
}

static PyObject* call_refusing(PyObject* self, PyObject* args) {
  Py_ssize_t start, stop;
  PyObject *function, *arguments, *tuple, *result;
  (void)self;
  if (!PyArg_ParseTuple(args, "nnOO:call_refusing", &start, &stop, &function, &arguments)) return NULL;
  tuple = PySequence_Tuple(arguments);
  if (!tuple) return NULL;
  first_refused = start;
  last_refused = stop;
  calls = 0;
  armed = 1;
  result = PyObject_Call(function, tuple, NULL);
  armed = 0;
  Py_DECREF(tuple);
  return result;
}

static PyMethodDef call_definition = {
    "call_refusing", call_refusing, METH_VARARGS,
    "call_refusing(start, stop, function, args): function(*args) with the calls after the first "
    "`start` refused, up to the `stop`-th (all of them when stop is 0)."};

__attribute__((visibility("default"))) PyObject* tarnwick_nomemory_call(void) {
  return PyCFunction_NewEx(&call_definition, NULL, NULL);
}

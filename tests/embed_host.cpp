// A program that embeds the interpreter for the tests, built by them against the interpreter's shared
// library. Built with TARNWICK_HOST_HOME defined as the interpreter's prefix, where it finds its
// library.
//
//   embed_host ROUNDS FILE ARGS...   ROUNDS interpreter lifetimes in one process, each initialised
//                                    anew, running the Python file FILE as its main program with
//                                    FILE ARGS... as its arguments, then finalised; exits 0 when every
//                                    round's program ran without an uncaught exception, 1 otherwise
//   embed_host --python ARGS...      the interpreter's own command line, as the interpreter's
//                                    executable would run it (for interpreters whose executable holds
//                                    the interpreter library itself, where a preloaded library cannot
//                                    stand in for one of its functions)
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kHome[] = TARNWICK_HOST_HOME;

// Runs FILE in the current interpreter as a main program.
int run_file() {
  return PyRun_SimpleString(
      "import sys\n"
      "with open(sys.argv[0]) as source:\n"
      "    code = compile(source.read(), sys.argv[0], 'exec')\n"
      "exec(code, {'__name__': '__main__', '__file__': sys.argv[0]})\n");
}

#if PY_MAJOR_VERSION >= 3
int one_lifetime(int argc, char** argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, kHome);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
  config.parse_argv = 0;
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "embed_host: initialisation failed: %s\n", status.err_msg ? status.err_msg : "?");
    return -1;
  }
  int ran = run_file();
  int finalised = Py_FinalizeEx();
  return ran == 0 && finalised == 0 ? 0 : -1;
}

int as_interpreter(int argc, char** argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, kHome);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  return Py_RunMain();
}
#else
char home[] = TARNWICK_HOST_HOME;

int one_lifetime(int argc, char** argv) {
  Py_SetPythonHome(home);
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
  int ran = run_file();
  Py_Finalize();
  return ran;
}

int as_interpreter(int argc, char** argv) {
  Py_SetPythonHome(home);
  return Py_Main(argc, argv);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--python") == 0) {
    argv[1] = argv[0];
    return as_interpreter(argc - 1, argv + 1);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_host ROUNDS FILE ARGS...\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  int failed = 0;
  for (int round = 0; round < rounds; round++) {
    if (one_lifetime(argc - 2, argv + 2) != 0) failed = 1;
  }
  return failed;
}

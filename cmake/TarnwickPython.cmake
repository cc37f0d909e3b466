# Finds the Python interpreter tarnwick is built for, by running candidates.
#
# Order:
#   1. the cache variable TARNWICK_PYTHON (an interpreter executable), if set;
#   2. every `python2.7` on PATH, in PATH order;
#   3. <pyenv root>/versions/2.7*/bin/python2.7, newest first, for the roots
#      reported by `pyenv root`, $PYENV_ROOT and $HOME/.pyenv.
#
# A candidate counts only if it runs, is CPython, reports a version the
# build accepts (tarnwick_python_version_ok below) and is 64-bit, and has
# Python.h in its sysconfig include dir.  A pyenv shim that exits 127
# because 2.7 is not the active version is therefore skipped.
#
# Results (cache variables, also visible as normal variables):
#   TARNWICK_PYTHON_EXECUTABLE  absolute path of the interpreter (sys.executable)
#   TARNWICK_PYTHON_VERSION     e.g. 2.7.18
#   TARNWICK_PYTHON_INCLUDE     directory holding Python.h
#   TARNWICK_PYTHON_SITE        site-packages for extension modules (platlib)

set(TARNWICK_PYTHON "" CACHE FILEPATH
    "Python interpreter to build tarnwick for (empty: search PATH, then pyenv)")

# The one place that says which versions are wanted.  EXPLICIT is TRUE when
# the interpreter was named through TARNWICK_PYTHON: 2.7 or 3.8 to 3.13 is
# taken then; discovery looks for 2.7 only.
function(tarnwick_python_version_ok version explicit out_ok out_why)
  if(explicit AND version MATCHES "^3\\.(8|9|1[0-3])(\\.|$)")
    set(${out_ok} TRUE PARENT_SCOPE)
    set(${out_why} "" PARENT_SCOPE)
  elseif(explicit AND NOT version MATCHES "^2\\.7(\\.|$)")
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "version ${version}, need 2.7 or 3.8 to 3.13" PARENT_SCOPE)
  elseif(version MATCHES "^2\\.7(\\.|$)")
    set(${out_ok} TRUE PARENT_SCOPE)
    set(${out_why} "" PARENT_SCOPE)
  else()
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "version ${version}, need 2.7" PARENT_SCOPE)
  endif()
endfunction()

# Python source run by every candidate.  It must work on 2.7 and 3.x and
# contains no ';' so that CMake passes it through as one argument.
set(_tarnwick_python_probe [=[
import sys, struct, sysconfig, platform
p = sysconfig.get_paths()
sys.stdout.write('\n'.join([
    'TARNWICK-PROBE',
    platform.python_implementation(),
    '%d.%d.%d' % tuple(sys.version_info[:3]),
    str(struct.calcsize('P') * 8),
    sys.executable or '',
    p['include'],
    p['platlib'],
]) + '\n')
]=])

# Runs EXE and fills <prefix>_OK, <prefix>_WHY and, on success,
# <prefix>_IMPL/_VERSION/_BITS/_EXE/_INCLUDE/_SITE in the caller's scope.
function(tarnwick_probe_python exe explicit prefix)
  set(${prefix}_OK FALSE PARENT_SCOPE)
  execute_process(
    COMMAND "${exe}" -c "${_tarnwick_python_probe}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 60)
  if(NOT rc STREQUAL "0")
    string(STRIP "${err}" err)
    string(REGEX REPLACE "\n.*" "" err "${err}")
    if(rc MATCHES "^[0-9]+$")
      set(rc "exit ${rc}")
    endif()
    if(err)
      set(${prefix}_WHY "does not run (${rc}: ${err})" PARENT_SCOPE)
    else()
      set(${prefix}_WHY "does not run (${rc})" PARENT_SCOPE)
    endif()
    return()
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  list(LENGTH out n)
  if(n LESS 7)
    set(${prefix}_WHY "ran but gave unexpected output" PARENT_SCOPE)
    return()
  endif()
  list(GET out 0 tag)
  list(GET out 1 impl)
  list(GET out 2 version)
  list(GET out 3 bits)
  list(GET out 4 real_exe)
  list(GET out 5 include)
  list(GET out 6 site)
  if(NOT tag STREQUAL "TARNWICK-PROBE")
    set(${prefix}_WHY "ran but gave unexpected output" PARENT_SCOPE)
    return()
  endif()
  set(${prefix}_IMPL "${impl}" PARENT_SCOPE)
  set(${prefix}_VERSION "${version}" PARENT_SCOPE)
  if(NOT impl STREQUAL "CPython")
    set(${prefix}_WHY "is ${impl} ${version}, need CPython" PARENT_SCOPE)
    return()
  endif()
  tarnwick_python_version_ok("${version}" "${explicit}" version_ok version_why)
  if(NOT version_ok)
    set(${prefix}_WHY "${version_why}" PARENT_SCOPE)
    return()
  endif()
  if(NOT bits STREQUAL "64")
    set(${prefix}_WHY "is ${bits}-bit, need 64-bit" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${include}/Python.h")
    set(${prefix}_WHY "Python ${version} headers missing: no Python.h in ${include}" PARENT_SCOPE)
    return()
  endif()
  if(real_exe STREQUAL "" OR NOT IS_ABSOLUTE "${real_exe}")
    get_filename_component(real_exe "${exe}" ABSOLUTE)
  endif()
  set(${prefix}_OK TRUE PARENT_SCOPE)
  set(${prefix}_WHY "" PARENT_SCOPE)
  set(${prefix}_BITS "${bits}" PARENT_SCOPE)
  set(${prefix}_EXE "${real_exe}" PARENT_SCOPE)
  set(${prefix}_INCLUDE "${include}" PARENT_SCOPE)
  set(${prefix}_SITE "${site}" PARENT_SCOPE)
endfunction()

# Every executable file called NAME in the directories of PATH, in order.
function(tarnwick_which_all name out)
  set(found "")
  string(REPLACE ":" ";" path_list "$ENV{PATH}")
  foreach(dir IN LISTS path_list)
    if(dir STREQUAL "")
      set(dir ".")
    endif()
    set(f "${dir}/${name}")
    if(EXISTS "${f}" AND NOT IS_DIRECTORY "${f}")
      get_filename_component(f "${f}" ABSOLUTE)
      if(NOT f IN_LIST found)
        list(APPEND found "${f}")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The pyenv roots to search: `pyenv root`, $PYENV_ROOT and $HOME/.pyenv.
function(tarnwick_pyenv_roots out)
  set(roots "")
  tarnwick_which_all(pyenv pyenv_exes)
  if(pyenv_exes)
    list(GET pyenv_exes 0 pyenv_exe)
    execute_process(COMMAND "${pyenv_exe}" root
      RESULT_VARIABLE rc OUTPUT_VARIABLE root ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
    if(rc STREQUAL "0" AND NOT root STREQUAL "")
      list(APPEND roots "${root}")
    endif()
  endif()
  if(NOT "$ENV{PYENV_ROOT}" STREQUAL "")
    list(APPEND roots "$ENV{PYENV_ROOT}")
  endif()
  if(NOT "$ENV{HOME}" STREQUAL "")
    list(APPEND roots "$ENV{HOME}/.pyenv")
  endif()
  list(REMOVE_DUPLICATES roots)
  set(${out} "${roots}" PARENT_SCOPE)
endfunction()

# Candidate interpreters for auto-discovery, in the order they are tried.
function(tarnwick_python_candidates out)
  tarnwick_which_all(python2.7 candidates)

  tarnwick_pyenv_roots(roots)
  foreach(root IN LISTS roots)
    file(GLOB versions LIST_DIRECTORIES TRUE "${root}/versions/2.7*")
    list(SORT versions COMPARE NATURAL ORDER DESCENDING)
    foreach(v IN LISTS versions)
      set(exe "${v}/bin/python2.7")
      if(EXISTS "${exe}" AND NOT IS_DIRECTORY "${exe}" AND NOT exe IN_LIST candidates)
        list(APPEND candidates "${exe}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${candidates}" PARENT_SCOPE)
endfunction()

function(tarnwick_find_python)
  set(explicit FALSE)
  if(NOT TARNWICK_PYTHON STREQUAL "")
    set(explicit TRUE)
  endif()

  # Reuse the previous result while it still holds: same request, and the
  # interpreter still answers the same way.
  if(DEFINED CACHE{TARNWICK_PYTHON_EXECUTABLE}
     AND "${_TARNWICK_PYTHON_REQUEST}" STREQUAL "${TARNWICK_PYTHON}"
     AND EXISTS "${TARNWICK_PYTHON_EXECUTABLE}")
    tarnwick_probe_python("${TARNWICK_PYTHON_EXECUTABLE}" ${explicit} cached)
    if(cached_OK
       AND cached_VERSION STREQUAL "${TARNWICK_PYTHON_VERSION}"
       AND cached_INCLUDE STREQUAL "${TARNWICK_PYTHON_INCLUDE}"
       AND cached_SITE STREQUAL "${TARNWICK_PYTHON_SITE}")
      return()
    endif()
  endif()

  set(tried "")
  if(explicit)
    set(exe "${TARNWICK_PYTHON}")
    if(NOT IS_ABSOLUTE "${exe}" AND NOT exe MATCHES "/")
      tarnwick_which_all("${exe}" on_path)
      if(on_path)
        list(GET on_path 0 exe)
      endif()
    endif()
    tarnwick_probe_python("${exe}" TRUE probe)
    if(NOT probe_OK)
      message(FATAL_ERROR
        "TARNWICK_PYTHON=${TARNWICK_PYTHON} cannot be used: ${probe_WHY}")
    endif()
  else()
    tarnwick_python_candidates(candidates)
    set(probe_OK FALSE)
    foreach(exe IN LISTS candidates)
      tarnwick_probe_python("${exe}" FALSE probe)
      if(probe_OK)
        break()
      endif()
      string(APPEND tried "\n  ${exe}: ${probe_WHY}")
    endforeach()
    if(NOT probe_OK)
      if(tried STREQUAL "")
        set(tried "\n  (no python2.7 on PATH, no pyenv 2.7 versions)")
      endif()
      message(FATAL_ERROR
        "No usable 64-bit CPython 2.7 with headers found.  Tried:${tried}\n"
        "Searched: python2.7 on PATH, then <pyenv root>/versions/2.7*/bin/python2.7 "
        "(pyenv root, $PYENV_ROOT, $HOME/.pyenv).\n"
        "Name one with -DTARNWICK_PYTHON=/path/to/python2.7")
    endif()
  endif()

  set(TARNWICK_PYTHON_EXECUTABLE "${probe_EXE}" CACHE INTERNAL "Python interpreter tarnwick is built for")
  set(TARNWICK_PYTHON_VERSION "${probe_VERSION}" CACHE INTERNAL "Version of TARNWICK_PYTHON_EXECUTABLE")
  set(TARNWICK_PYTHON_INCLUDE "${probe_INCLUDE}" CACHE INTERNAL "Directory holding Python.h")
  set(TARNWICK_PYTHON_SITE "${probe_SITE}" CACHE INTERNAL "site-packages tarnwick.so installs into")
  set(_TARNWICK_PYTHON_REQUEST "${TARNWICK_PYTHON}" CACHE INTERNAL "")
  if(tried)
    message(STATUS "Skipped Python candidates:${tried}")
  endif()
endfunction()

tarnwick_find_python()
message(STATUS "Python: ${TARNWICK_PYTHON_EXECUTABLE} (${TARNWICK_PYTHON_VERSION})")
message(STATUS "Python headers: ${TARNWICK_PYTHON_INCLUDE}")
message(STATUS "Python site-packages: ${TARNWICK_PYTHON_SITE}")

# Finds the Python interpreter tarnwick is built for, by running candidates.
#
# Order:
#   1. the cache variable TARNWICK_PYTHON, if set: a bare name (looked up on
#      PATH as the shell would, a pyenv shim included) or a path to an
#      interpreter; the interpreter's own sys.executable is what is kept, so
#      a shim resolves to the real executable;
#   2. every `python2.7` on PATH, in PATH order;
#   3. <pyenv root>/versions/2.7*/bin/python2.7, newest first, for the roots
#      reported by `pyenv root`, $PYENV_ROOT and $HOME/.pyenv;
#   4. where none of those is usable, the first `python3` on PATH, which
#      may be any version the build accepts: current systems have no 2.7.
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
#   TARNWICK_PYTHON_EXT_SUFFIX  suffix of the interpreter's extension modules:
#                               its sysconfig EXT_SUFFIX on 3.x, ".so" on 2.7
#   TARNWICK_PYTHON_DEBUG       1 for a debug interpreter (Py_DEBUG), else 0
#   TARNWICK_PYTHON_FALLBACK    1 when step 4 chose it (no usable 2.7), else 0

# A STRING, not a FILEPATH: CMake would rewrite a bare name given with -D
# into a path under the current directory before the PATH lookup sees it.
set(TARNWICK_PYTHON "" CACHE STRING
    "Python interpreter to build tarnwick for: a name on PATH (python3.11) or a path (empty: search PATH, then pyenv for 2.7)")
set_property(CACHE TARNWICK_PYTHON PROPERTY TYPE STRING)

# The versions wanted: cmake/python_versions.txt, the one list of them.
# TARNWICK_PY3_MINORS holds the 3.x minor numbers, oldest first, and
# TARNWICK_PY3_RANGE reads "3.8 to 3.15".
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/python_versions.txt" TARNWICK_SUPPORTED_PYTHONS REGEX "^[0-9]+\\.[0-9]+$")
set(TARNWICK_PY3_MINORS "")
foreach(v IN LISTS TARNWICK_SUPPORTED_PYTHONS)
  if(v MATCHES "^3\\.([0-9]+)$")
    list(APPEND TARNWICK_PY3_MINORS "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(GET TARNWICK_PY3_MINORS 0 _tarnwick_first)
list(GET TARNWICK_PY3_MINORS -1 _tarnwick_last)
set(TARNWICK_PY3_RANGE "3.${_tarnwick_first} to 3.${_tarnwick_last}")
set(TARNWICK_PY3_MINORS_NEWEST_FIRST ${TARNWICK_PY3_MINORS})
list(REVERSE TARNWICK_PY3_MINORS_NEWEST_FIRST)

# EXPLICIT is TRUE when the interpreter was named through TARNWICK_PYTHON:
# any version of the list is taken then; discovery looks for 2.7 only.
function(tarnwick_python_version_ok version explicit out_ok out_why)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${version}")
  if(major_minor STREQUAL "2.7" OR (explicit AND major_minor IN_LIST TARNWICK_SUPPORTED_PYTHONS))
    set(${out_ok} TRUE PARENT_SCOPE)
    set(${out_why} "" PARENT_SCOPE)
  elseif(explicit)
    set(${out_ok} FALSE PARENT_SCOPE)
    set(${out_why} "version ${version}, need 2.7 or ${TARNWICK_PY3_RANGE}" PARENT_SCOPE)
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
    sysconfig.get_config_var('EXT_SUFFIX') or '',
    str(sysconfig.get_config_var('Py_DEBUG') or 0),
]) + '\n')
]=])

# Runs EXE and fills <prefix>_OK, <prefix>_WHY and, on success,
# <prefix>_IMPL/_VERSION/_BITS/_EXE/_INCLUDE/_SITE/_EXT_SUFFIX/_DEBUG in the
# caller's scope.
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
  if(n LESS 9)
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
  list(GET out 7 ext_suffix)
  list(GET out 8 debug)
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
  # 2.7 names its extension modules <name>.so; 3.x adds its ABI tag.
  if(version MATCHES "^2\\.")
    set(ext_suffix ".so")
  elseif(NOT ext_suffix MATCHES "^\\..*\\.so$")
    set(${prefix}_WHY "reports no usable EXT_SUFFIX in sysconfig (got '${ext_suffix}')" PARENT_SCOPE)
    return()
  endif()
  if(real_exe STREQUAL "" OR NOT IS_ABSOLUTE "${real_exe}")
    get_filename_component(real_exe "${exe}" ABSOLUTE BASE_DIR "${_tarnwick_invocation_dir}")
  endif()
  set(${prefix}_OK TRUE PARENT_SCOPE)
  set(${prefix}_WHY "" PARENT_SCOPE)
  set(${prefix}_BITS "${bits}" PARENT_SCOPE)
  set(${prefix}_EXE "${real_exe}" PARENT_SCOPE)
  set(${prefix}_INCLUDE "${include}" PARENT_SCOPE)
  set(${prefix}_SITE "${site}" PARENT_SCOPE)
  set(${prefix}_EXT_SUFFIX "${ext_suffix}" PARENT_SCOPE)
  set(${prefix}_DEBUG "${debug}" PARENT_SCOPE)
endfunction()

# The directory cmake was started in: relative names typed by the user mean
# what they would mean to the shell there.  Child processes inherit it.
execute_process(COMMAND pwd OUTPUT_VARIABLE _tarnwick_invocation_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tarnwick_pwd_rc)
if(NOT _tarnwick_pwd_rc STREQUAL "0" OR NOT IS_DIRECTORY "${_tarnwick_invocation_dir}")
  set(_tarnwick_invocation_dir "${CMAKE_BINARY_DIR}")
endif()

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
      get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${_tarnwick_invocation_dir}")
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

# Runs the interpreter a user named (a bare name or a path, VALUE exactly as
# typed) and fills <prefix>_OK and <prefix>_WHY like tarnwick_probe_python.
# A bare name is looked up on PATH and its first hit is run, as the shell
# would; a path is taken relative to the directory cmake was started in.
function(tarnwick_resolve_python value prefix)
  set(${prefix}_OK FALSE PARENT_SCOPE)
  if(value MATCHES "/")
    get_filename_component(exe "${value}" ABSOLUTE BASE_DIR "${_tarnwick_invocation_dir}")
    if(NOT EXISTS "${exe}")
      set(${prefix}_WHY "no such file" PARENT_SCOPE)
      return()
    elseif(IS_DIRECTORY "${exe}")
      set(${prefix}_WHY "is a directory, not an interpreter" PARENT_SCOPE)
      return()
    endif()
    set(shown "")
  else()
    tarnwick_which_all("${value}" on_path)
    if(NOT on_path)
      set(${prefix}_WHY "not found on PATH" PARENT_SCOPE)
      return()
    endif()
    list(GET on_path 0 exe)
    set(shown "${exe} ")
  endif()
  tarnwick_probe_python("${exe}" TRUE probe)
  foreach(field IN ITEMS IMPL VERSION BITS EXE INCLUDE SITE EXT_SUFFIX DEBUG)
    set(${prefix}_${field} "${probe_${field}}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_OK "${probe_OK}" PARENT_SCOPE)
  if(NOT probe_OK)
    set(${prefix}_WHY "${shown}${probe_WHY}" PARENT_SCOPE)
  endif()
endfunction()

# Interpreters this machine has that a build would accept, as the lines of a
# message: "-DTARNWICK_PYTHON=<name or path>  (<version>)".  A name on PATH is
# offered by name when its first hit works; pyenv's versions by full path.
# FAMILY is 2 or 3.  Only run when configure is about to stop.
function(tarnwick_usable_pythons family out)
  if(family STREQUAL "2")
    set(names python2.7)
    set(globs "2.7*/bin/python2.7")
  else()
    set(names python3)
    set(globs "")
    foreach(minor IN LISTS TARNWICK_PY3_MINORS_NEWEST_FIRST)
      list(APPEND names "python3.${minor}")
      list(APPEND globs "3.${minor}*/bin/python3.${minor}")
    endforeach()
  endif()
  set(lines "")
  set(seen "")
  foreach(name IN LISTS names)
    tarnwick_which_all("${name}" hits)
    if(hits)
      list(GET hits 0 exe)
      tarnwick_probe_python("${exe}" TRUE p)
      file(REAL_PATH "${p_EXE}" real)
      if(p_OK AND NOT real IN_LIST seen)
        list(APPEND seen "${real}")
        string(APPEND lines "\n  -DTARNWICK_PYTHON=${name}  (${p_VERSION}, ${p_EXE})")
      endif()
    endif()
  endforeach()
  tarnwick_pyenv_roots(roots)
  foreach(root IN LISTS roots)
    foreach(g IN LISTS globs)
      file(GLOB exes "${root}/versions/${g}")
      list(SORT exes COMPARE NATURAL ORDER DESCENDING)
      foreach(exe IN LISTS exes)
        if(IS_DIRECTORY "${exe}")
          continue()
        endif()
        tarnwick_probe_python("${exe}" TRUE p)
        file(REAL_PATH "${p_EXE}" real)
        if(p_OK AND NOT real IN_LIST seen)
          list(APPEND seen "${real}")
          string(APPEND lines "\n  -DTARNWICK_PYTHON=${exe}  (${p_VERSION})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(tarnwick_find_python)
  set(explicit FALSE)
  if(NOT TARNWICK_PYTHON STREQUAL "")
    set(explicit TRUE)
  endif()

  # Reuse the previous result while it still holds: same request, and the
  # interpreter still answers the same way.
  # A python3 taken for want of a 2.7 is checked as a named one is.
  set(accept_any ${explicit})
  if(TARNWICK_PYTHON_FALLBACK)
    set(accept_any TRUE)
  endif()
  if(DEFINED CACHE{TARNWICK_PYTHON_EXECUTABLE}
     AND "${_TARNWICK_PYTHON_REQUEST}" STREQUAL "${TARNWICK_PYTHON}"
     AND EXISTS "${TARNWICK_PYTHON_EXECUTABLE}")
    tarnwick_probe_python("${TARNWICK_PYTHON_EXECUTABLE}" ${accept_any} cached)
    if(cached_OK
       AND cached_VERSION STREQUAL "${TARNWICK_PYTHON_VERSION}"
       AND cached_INCLUDE STREQUAL "${TARNWICK_PYTHON_INCLUDE}"
       AND cached_SITE STREQUAL "${TARNWICK_PYTHON_SITE}"
       AND cached_EXT_SUFFIX STREQUAL "${TARNWICK_PYTHON_EXT_SUFFIX}"
       AND cached_DEBUG STREQUAL "${TARNWICK_PYTHON_DEBUG}")
      return()
    endif()
  endif()

  set(tried "")
  set(fallback 0)
  if(explicit)
    tarnwick_resolve_python("${TARNWICK_PYTHON}" probe)
    if(NOT probe_OK)
      tarnwick_usable_pythons(3 usable3)
      tarnwick_usable_pythons(2 usable2)
      if(usable3 OR usable2)
        set(would_work "These would work (each in a build folder of its own):${usable3}${usable2}")
      else()
        set(would_work "Found no usable interpreter on PATH or in pyenv.")
      endif()
      message(FATAL_ERROR
        "TARNWICK_PYTHON=${TARNWICK_PYTHON} cannot be used: ${probe_WHY}\n"
        "TARNWICK_PYTHON takes a name looked up on PATH (python3.11) or a path to an "
        "interpreter: a 64-bit CPython 2.7 or ${TARNWICK_PY3_RANGE} with its headers (Python.h).\n"
        "${would_work}")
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
    if(tried STREQUAL "" AND NOT probe_OK)
      set(tried "\n  (no python2.7 on PATH, no pyenv 2.7 versions)")
    endif()
    # No 2.7: the python3 a user of this machine runs, rather than a stop
    # that every current distribution would meet.
    if(NOT probe_OK)
      tarnwick_resolve_python(python3 probe)
      if(probe_OK)
        set(fallback 1)
      else()
        string(APPEND tried "\n  python3: ${probe_WHY}")
      endif()
    endif()
    if(NOT probe_OK)
      tarnwick_usable_pythons(3 usable3)
      if(usable3)
        set(py3 "Found for Python 3:${usable3}")
      else()
        set(py3 "Found no usable CPython ${TARNWICK_PY3_RANGE} on PATH or in pyenv either.")
      endif()
      message(FATAL_ERROR
        "No usable 64-bit CPython 2.7 with headers found, nor a usable python3.  Tried:${tried}\n"
        "Searched: python2.7 on PATH, then <pyenv root>/versions/2.7*/bin/python2.7 "
        "(pyenv root, $PYENV_ROOT, $HOME/.pyenv), then python3 on PATH.\n"
        "Name a 2.7 with -DTARNWICK_PYTHON=/path/to/python2.7, or build for Python 3 "
        "(${TARNWICK_PY3_RANGE}, 64-bit, with headers) by naming its interpreter, in a build folder "
        "of its own:\n"
        "  cmake -S . -B build-3.11 -DTARNWICK_PYTHON=python3.11\n"
        "${py3}")
    endif()
  endif()

  set(TARNWICK_PYTHON_EXECUTABLE "${probe_EXE}" CACHE INTERNAL "Python interpreter tarnwick is built for")
  set(TARNWICK_PYTHON_VERSION "${probe_VERSION}" CACHE INTERNAL "Version of TARNWICK_PYTHON_EXECUTABLE")
  set(TARNWICK_PYTHON_INCLUDE "${probe_INCLUDE}" CACHE INTERNAL "Directory holding Python.h")
  set(TARNWICK_PYTHON_SITE "${probe_SITE}" CACHE INTERNAL "The interpreter's platform site-packages")
  set(TARNWICK_PYTHON_EXT_SUFFIX "${probe_EXT_SUFFIX}" CACHE INTERNAL "Suffix of the interpreter's extension modules")
  set(TARNWICK_PYTHON_DEBUG "${probe_DEBUG}" CACHE INTERNAL "1 for a debug interpreter (Py_DEBUG), else 0")
  set(TARNWICK_PYTHON_FALLBACK "${fallback}" CACHE INTERNAL "1 when python3 was taken for want of a 2.7")
  set(_TARNWICK_PYTHON_REQUEST "${TARNWICK_PYTHON}" CACHE INTERNAL "")
  if(tried)
    message(STATUS "Skipped Python candidates:${tried}")
  endif()
endfunction()

tarnwick_find_python()
if(TARNWICK_PYTHON_FALLBACK)
  message(STATUS "Python: ${TARNWICK_PYTHON_EXECUTABLE} (${TARNWICK_PYTHON_VERSION}): no usable 2.7")
else()
  message(STATUS "Python: ${TARNWICK_PYTHON_EXECUTABLE} (${TARNWICK_PYTHON_VERSION})")
endif()
message(STATUS "Python headers: ${TARNWICK_PYTHON_INCLUDE}")
message(STATUS "Python site-packages: ${TARNWICK_PYTHON_SITE}")

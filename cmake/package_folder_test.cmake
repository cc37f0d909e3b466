# cmake -DSOURCE=DIR -DPYTHON=EXE -DVERSION=X.Y.Z -DWORK=DIR -P package_folder_test.cmake
#
# The interpreter a package build (SKBUILD) configures for, in build folders
# that are reused: configure runs here as the build backend runs it, with no
# backend needed.  A TARNWICK_PYTHON that an earlier package build set is
# replaced by the interpreter of the next one; one the user set, on the
# command line or by a build of their own in the folder, is refused.  Two
# links to PYTHON are the two interpreter paths.  WORK is emptied first.

foreach(var SOURCE PYTHON VERSION WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package_folder_test.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/a" "${WORK}/b")
set(a "${WORK}/a/python")
set(b "${WORK}/b/python")
file(CREATE_LINK "${PYTHON}" "${a}" SYMBOLIC)
file(CREATE_LINK "${PYTHON}" "${b}" SYMBOLIC)

set(failures 0)
set(step 0)

# configure FOLDER WANT ARGS...: configures WORK/FOLDER with ARGS.  WANT is
# `ok:EXE` (it succeeds, and TARNWICK_PYTHON is EXE and the module is built
# for the interpreter EXE starts) or `refused:TEXT` (it fails, saying TEXT).
function(configure folder want)
  math(EXPR n "${step} + 1")
  set(step ${n} PARENT_SCOPE)
  list(JOIN ARGN " " args)
  string(REPLACE "${WORK}/" "" args "${args}")
  set(label "step ${n}: cmake -B ${folder} ${args}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/${folder}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " said "${err}")
  string(REGEX REPLACE " +" " " said "${said}")
  set(failed FALSE)
  if(want MATCHES "^ok:(.*)")
    set(exe "${CMAKE_MATCH_1}")
    if(NOT rc EQUAL 0)
      set(failed TRUE)
      message("FAIL: ${label}:\n  expected: success, for ${exe}\n  actual:   exit ${rc}: ${err}")
    else()
      execute_process(COMMAND "${exe}" -c "import sys; sys.stdout.write(sys.executable)"
        OUTPUT_VARIABLE exe_executable)
      file(STRINGS "${WORK}/${folder}/CMakeCache.txt" chosen REGEX "^TARNWICK_PYTHON(_EXECUTABLE)?:")
      set(expected "TARNWICK_PYTHON:STRING=${exe};TARNWICK_PYTHON_EXECUTABLE:INTERNAL=${exe_executable}")
      if(NOT "${chosen}" STREQUAL "${expected}")
        set(failed TRUE)
        message("FAIL: ${label}: the cache's interpreter\n  expected: ${expected}\n  actual:   ${chosen}")
      endif()
    endif()
  elseif(want MATCHES "^refused:(.*)")
    set(text "${CMAKE_MATCH_1}")
    if(rc EQUAL 0)
      set(failed TRUE)
      message("FAIL: ${label}:\n  expected: refused, saying \"${text}\"\n  actual:   success")
    else()
      string(FIND "${said}" "${text}" at)
      if(at LESS 0)
        set(failed TRUE)
        message("FAIL: ${label}:\n  expected: refused, saying \"${text}\"\n  actual:   ${said}")
      endif()
    endif()
  else()
    message(FATAL_ERROR "configure: WANT is ok:EXE or refused:TEXT, not ${want}")
  endif()
  if(failed)
    math(EXPR f "${failures} + 1")
    set(failures ${f} PARENT_SCOPE)
  else()
    message("ok: ${label}")
  endif()
endfunction()

# As the backend configures: the interpreter running it, the version it read
# from CMakeLists.txt, the wheel's folders.
set(package -DSKBUILD=2 -DSKBUILD_PROJECT_VERSION=${VERSION}
  -DSKBUILD_PLATLIB_DIR=${WORK}/wheel/platlib -DSKBUILD_SCRIPTS_DIR=${WORK}/wheel/scripts)
set(refusal "a wheel's module is built for the interpreter that runs the build")

# configure(folder  want                      arguments...)
# A package build, then another with another interpreter in the same folder,
# then one with the user's own TARNWICK_PYTHON there.
configure(reused    "ok:${a}"                  ${package} -DPython_EXECUTABLE=${a})
configure(reused    "ok:${b}"                  ${package} -DPython_EXECUTABLE=${b})
configure(reused    "ok:${b}"                  ${package} -DPython_EXECUTABLE=${b})
configure(reused    "refused:TARNWICK_PYTHON=${a}: ${refusal} (${b})"
                                               ${package} -DPython_EXECUTABLE=${b} -DTARNWICK_PYTHON=${a})
# The user's own, in a new folder: refused unless it is the build's.
configure(named     "refused:TARNWICK_PYTHON=${a}: ${refusal} (${b})"
                                               ${package} -DPython_EXECUTABLE=${b} -DTARNWICK_PYTHON=${a})
configure(same      "ok:${b}"                  ${package} -DPython_EXECUTABLE=${b} -DTARNWICK_PYTHON=${b})
# A folder of the user's own build, then a package build there.
configure(own       "ok:${a}"                  -DTARNWICK_PYTHON=${a} -DBUILD_TESTING=OFF)
configure(own       "refused:TARNWICK_PYTHON=${a}: ${refusal} (${b})"
                                               ${package} -DPython_EXECUTABLE=${b})

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "package_folder: ${failures} step(s) failed")
endif()
message("package_folder: ok (${step} steps)")

# The launcher: one Python script joined from the modules in launcher/
# (cmake/join_launcher.py), each importing from the others what it uses;
# launcher/settings.py.in, the one template, holds what the build writes in.
# tarnwick_configure_launcher writes a copy of the joined script.
# One file, not a script that finds its modules beside it: the install
# rules, the wheel's scripts folder and the installer's rewrite of
# "#!python" each take the one file as it is, and a copy of it anywhere
# keeps working (the split run starts its workers from that same file).
#
#   OUTPUT     the file to write (made executable); its configured settings
#              module goes into the folder "launcher" beside it
#   PYTHON     the interpreter its first line names: an absolute path, which
#              becomes "#!PATH -u", or "python", which leaves "#!python" for
#              an installer to rewrite (the launcher then unbuffers its
#              output itself on Python 3)
#   MODULEDIR  the folder it looks for the module in, relative to its own
#              folder or absolute; empty for the interpreter's site-packages
#   MODULE     the module's file name

set(TARNWICK_LAUNCHER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../launcher)
get_filename_component(TARNWICK_LAUNCHER_SOURCE_DIR ${TARNWICK_LAUNCHER_SOURCE_DIR} ABSOLUTE)
set(TARNWICK_LAUNCHER_JOINER ${CMAKE_CURRENT_LIST_DIR}/join_launcher.py)
file(GLOB TARNWICK_LAUNCHER_MODULES CONFIGURE_DEPENDS ${TARNWICK_LAUNCHER_SOURCE_DIR}/*.py)
# The job's statement lines, named once in relabel/lines.h, read once here:
# the launcher's copy of each is @TARNWICK_LINE_<Name>@ (kMakeOutDir = 11
# gives TARNWICK_LINE_MakeOutDir).
get_filename_component(_tarnwick_lines_header ${CMAKE_CURRENT_LIST_DIR}/../relabel/lines.h ABSOLUTE)
file(STRINGS "${_tarnwick_lines_header}" _tarnwick_line_entries REGEX "^  k[A-Za-z]+ = [0-9]+,")
if(NOT _tarnwick_line_entries)
  message(FATAL_ERROR "${_tarnwick_lines_header} names no statement lines")
endif()
foreach(_tarnwick_entry IN LISTS _tarnwick_line_entries)
  string(REGEX MATCH "^  k([A-Za-z]+) = ([0-9]+)," _ "${_tarnwick_entry}")
  set(TARNWICK_LINE_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tarnwick_lines_header}")

# The names of the module's traceback entries, declared in its headers (as
# tests/constants.py reads them): the launcher's @TARNWICK_JOB_FILE@ and
# @TARNWICK_JOB_FUNCTION@.
function(_tarnwick_declared header name out)
  get_filename_component(path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../module/${header} ABSOLUTE)
  file(STRINGS "${path}" declaration REGEX "const char ${name}\\[\\] = \"[^\"]*\";")
  if(NOT declaration MATCHES "\"([^\"]*)\"")
    message(FATAL_ERROR "${path} declares no ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endfunction()
_tarnwick_declared(failure.h kJobSourceName TARNWICK_JOB_FILE)
_tarnwick_declared(module_init.h kInitFunctionName TARNWICK_JOB_FUNCTION)

# Text for a single-quoted Python string literal.
function(_tarnwick_python_literal value out)
  if(value MATCHES "[\r\n]")
    message(FATAL_ERROR "The launcher cannot hold a value with a line break: ${value}")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "'" "\\'" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tarnwick_configure_launcher output python moduledir module)
  if("${python}" STREQUAL "python")
    set(first "#!python")
  elseif(NOT IS_ABSOLUTE "${python}")
    message(FATAL_ERROR "The launcher's interpreter must be an absolute path or `python`: ${python}")
  elseif(python MATCHES "[ \t\r\n]")
    message(FATAL_ERROR "The launcher's first line cannot name ${python}: "
      "the system cuts an interpreter path at its first blank")
  else()
    set(first "#!${python} -u")
    # The system reads at most 255 bytes of the first line on current
    # kernels, and older ones read 127.
    string(LENGTH "${first}" length)
    if(length GREATER 127)
      message(FATAL_ERROR "The launcher's first line \"${first}\" is ${length} "
        "characters long; the system reads 127")
    endif()
  endif()

  _tarnwick_python_literal("${moduledir}" TARNWICK_LAUNCHER_MODULEDIR)
  _tarnwick_python_literal("${module}" TARNWICK_MODULE_FILE)
  get_filename_component(folder "${output}" DIRECTORY)
  set(settings "${folder}/launcher/settings.py")
  configure_file(${TARNWICK_LAUNCHER_SOURCE_DIR}/settings.py.in "${settings}" @ONLY)
  execute_process(COMMAND ${TARNWICK_PYTHON_EXECUTABLE} ${TARNWICK_LAUNCHER_JOINER}
                          "${output}" "${first}" ${TARNWICK_LAUNCHER_SOURCE_DIR} "${settings}"
                  RESULT_VARIABLE joined ERROR_VARIABLE why)
  if(NOT joined STREQUAL "0")
    message(FATAL_ERROR "The launcher's modules cannot be joined: ${why}")
  endif()
  file(CHMOD "${output}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${TARNWICK_LAUNCHER_MODULES} ${TARNWICK_LAUNCHER_JOINER})
endfunction()

# tarnwick_python_include(<target> <Python include dir> <entry symbol>)
#
# The interpreter's headers for <target>: 2.7's as system headers (they are
# not clean under -Wall -Wextra); 3.x's as an ordinary include folder, so
# that the configuration found is the folder's own (a distribution's debug
# folder may hold links to the release headers, and a system folder's
# "pyconfig.h" then resolves to the release configuration).
function(tarnwick_python_include target include entry)
  if(entry STREQUAL "inittarnwick")
    target_include_directories(${target} SYSTEM PRIVATE ${include})
  else()
    target_include_directories(${target} PRIVATE ${include})
  endif()
endfunction()

# tarnwick_check_debug(<Python include dir> <entry symbol> <debug: 0 or 1> <interpreter>)
#
# Stops configure when code compiled as the module is would see Py_DEBUG
# otherwise than the interpreter says it was built: such a module would
# count references against another configuration than the interpreter's.
function(tarnwick_check_debug include entry debug interpreter)
  if(entry STREQUAL "inittarnwick")
    set(flags -isystem "${include}")
  else()
    set(flags "-I${include}")
  endif()
  string(MD5 key "${flags};${debug}")
  if(DEFINED CACHE{_TARNWICK_DEBUG_OK_${key}})
    return()
  endif()
  set(folder "${CMAKE_BINARY_DIR}/CMakeFiles/tarnwick-debug-check-${key}")
  file(WRITE "${folder}/check.cpp"
    "#include <Python.h>\n"
    "#if defined(Py_DEBUG) != ${debug}\n"
    "#error Py_DEBUG differs from the interpreter's\n"
    "#endif\n"
    "int main() { return 0; }\n")
  try_compile(same "${folder}/build" "${folder}/check.cpp"
    COMPILE_DEFINITIONS ${flags}
    OUTPUT_VARIABLE output)
  if(NOT same)
    message(FATAL_ERROR "${interpreter} is built with Py_DEBUG=${debug}, but its headers in ${include} "
      "compile otherwise as the module would include them; a module built so would not match it.\n${output}")
  endif()
  set(_TARNWICK_DEBUG_OK_${key} TRUE CACHE INTERNAL "")
endfunction()

# tarnwick_add_module(<target> <output dir> <Python include dir> <entry symbol> <suffix> [SANITIZE])
#
# Builds tarnwick<suffix> from the module's sources into <output dir> for the
# interpreter whose headers are in <include dir>; <suffix> is the one that
# interpreter looks for (TARNWICK_PYTHON_EXT_SUFFIX: ".so" on 2.7, e.g.
# ".cpython-311-x86_64-linux-gnu.so" on 3.11), so no other interpreter is
# offered the file.  Only <entry symbol> is
# exported.  libpython is not linked: the interpreter that loads the module
# provides the Python symbols, so undefined symbols must stay allowed
# (-z undefs undoes a --no-undefined from the flags).  SANITIZE adds
# AddressSanitizer and UndefinedBehaviorSanitizer.
function(tarnwick_add_module target outdir include entry suffix)
  cmake_parse_arguments(ARG "SANITIZE" "" "" ${ARGN})
  add_library(${target} MODULE ${TARNWICK_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX "${suffix}"
    OUTPUT_NAME tarnwick
    LIBRARY_OUTPUT_DIRECTORY ${outdir}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/module/tarnwick.map
    # Link-time optimisation: the statements' operations are inlined across files.
    INTERPROCEDURAL_OPTIMIZATION ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  tarnwick_python_include(${target} ${include} ${entry})
  # Nothing in the module throws or asks for types at run time; without
  # exception tables and type information it needs nothing of the C++
  # runtime library, so the interpreter loads and relocates no more than the
  # module itself (--as-needed then drops the library from its needs).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-register -fno-exceptions -fno-rtti)
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/module/tarnwick.map"
    "LINKER:-z,undefs"
    "LINKER:--as-needed")
  if(ARG_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  set_property(TARGET ${target} PROPERTY TARNWICK_ENTRY ${entry})
endfunction()

# The entry symbol an interpreter of <version> looks for.
function(tarnwick_entry_symbol version out)
  if(version MATCHES "^2\\.")
    set(${out} inittarnwick PARENT_SCOPE)
  else()
    set(${out} PyInit_tarnwick PARENT_SCOPE)
  endif()
endfunction()

# The sanitizer runtime a sanitized module needs preloaded into an
# interpreter that was not built with it.
function(tarnwick_sanitizer_runtime out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
    message(FATAL_ERROR "TARNWICK_SANITIZE: the compiler has no libasan.so (got '${runtime}')")
  endif()
  set(${out} "${runtime}" PARENT_SCOPE)
endfunction()

# The interpreters named by TARNWICK_EXTRA_PYTHONS: executables, or the word
# `pyenv` for every pyenv 3.x of cmake/python_versions.txt (newest patch of
# each).
function(tarnwick_extra_python_list out)
  set(found "")
  foreach(item IN LISTS TARNWICK_EXTRA_PYTHONS)
    if(item STREQUAL "pyenv")
      tarnwick_pyenv_roots(roots)
      foreach(minor IN LISTS TARNWICK_PY3_MINORS)
        set(best "")
        foreach(root IN LISTS roots)
          file(GLOB versions LIST_DIRECTORIES TRUE "${root}/versions/3.${minor}.*")
          list(SORT versions COMPARE NATURAL ORDER DESCENDING)
          foreach(v IN LISTS versions)
            if(best STREQUAL "" AND EXISTS "${v}/bin/python3.${minor}")
              set(best "${v}/bin/python3.${minor}")
            endif()
          endforeach()
        endforeach()
        if(best)
          list(APPEND found "${best}")
        endif()
      endforeach()
    else()
      list(APPEND found "${item}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# tarnwick_add_variant(<name> <target> <interpreter> <version> [LISTED] [ENV <var=value>...])
#
# A variant the tests run against: appends <name> to TARNWICK_VARIANTS and
# sets TARNWICK_VARIANT_<name>_TARGET, _PYTHON, _VERSION and _ENV (the
# environment its tests need) in the caller's scope.  LISTED also lists it
# in the build's variants file (tarnwick_list_variant).
function(tarnwick_add_variant name target interpreter version)
  cmake_parse_arguments(PARSE_ARGV 4 arg "LISTED" "" "ENV")
  set(variants ${TARNWICK_VARIANTS} ${name})
  set(TARNWICK_VARIANTS ${variants} PARENT_SCOPE)
  set(TARNWICK_VARIANT_${name}_TARGET ${target} PARENT_SCOPE)
  set(TARNWICK_VARIANT_${name}_PYTHON "${interpreter}" PARENT_SCOPE)
  set(TARNWICK_VARIANT_${name}_VERSION "${version}" PARENT_SCOPE)
  set(TARNWICK_VARIANT_${name}_ENV "${arg_ENV}" PARENT_SCOPE)
  if(arg_LISTED)
    tarnwick_list_variant(${name} ${target} "${interpreter}" "${version}")
  endif()
endfunction()

# tarnwick_list_variant(<name> <target> <interpreter> <version>)
#
# Lists the module <target> in <build>/tarnwick_variants.json, the build's
# own account of the modules it makes, which bench/run.py reads instead of
# looking for interpreters and module files itself.  One entry per call: the
# variant's name ("main" for the module of TARNWICK_PYTHON, else pyXY), its
# interpreter and that interpreter's version, the module's file and the
# folder to put on PYTHONPATH for it.  The paths are the target's own, known
# at generate time; the file is written once the top folder has been read.
function(tarnwick_list_variant name target interpreter version)
  if(name STREQUAL "main")
    set(main true)
  else()
    set(main false)
  endif()
  string(REPLACE "\\" "\\\\" interpreter "${interpreter}")
  string(REPLACE "\"" "\\\"" interpreter "${interpreter}")
  get_property(entries GLOBAL PROPERTY TARNWICK_VARIANT_ENTRIES)
  if(NOT entries)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tarnwick_write_variants)
  endif()
  string(CONCAT entry
    "  {\"name\": \"${name}\", \"version\": \"${version}\", \"main\": ${main},\n"
    "   \"python\": \"${interpreter}\",\n"
    "   \"module\": \"$<TARGET_FILE:${target}>\",\n"
    "   \"module_dir\": \"$<TARGET_FILE_DIR:${target}>\"}")
  set_property(GLOBAL APPEND PROPERTY TARNWICK_VARIANT_ENTRIES "${entry}")
endfunction()

function(_tarnwick_write_variants)
  get_property(entries GLOBAL PROPERTY TARNWICK_VARIANT_ENTRIES)
  string(JOIN ",\n" entries ${entries})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tarnwick_variants.json
    CONTENT "{\"variants\": [\n${entries}\n]}\n")
endfunction()

# Run by `cmake --install` (included from the build's cmake_install.cmake),
# once the install's prefix is known: CMAKE_INSTALL_PREFIX is --prefix's
# value then, not configure's.  Installs the module into the folder the
# interpreter's own install scheme gives that prefix (tarnwick_install_dir.py)
# or into TARNWICK_INSTALL_MODULEDIR when that is set, and the launcher,
# written for that folder, into the prefix's bin.  file(INSTALL) honours
# DESTDIR and lists the files in install_manifest.txt.
#
# Set by the caller: _tw_python, _tw_site (the interpreter's platlib),
# _tw_install_dir_script, _tw_moduledir (the setting, may be empty),
# _tw_bindir, _tw_module (the built file), _tw_launcher_template,
# _tw_launcher (the file to write).

set(_tw_prefix "${CMAKE_INSTALL_PREFIX}")
if("${_tw_moduledir}" STREQUAL "")
  execute_process(COMMAND "${_tw_python}" "${_tw_install_dir_script}" "${_tw_prefix}"
    RESULT_VARIABLE _tw_rc OUTPUT_VARIABLE _tw_dir ERROR_VARIABLE _tw_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _tw_rc STREQUAL "0" OR NOT IS_ABSOLUTE "${_tw_dir}")
    message(FATAL_ERROR "${_tw_python} did not say where a package for the prefix ${_tw_prefix} "
      "goes (${_tw_rc}): ${_tw_err}")
  endif()
elseif(IS_ABSOLUTE "${_tw_moduledir}")
  set(_tw_dir "${_tw_moduledir}")
else()
  set(_tw_dir "${_tw_prefix}/${_tw_moduledir}")
endif()
if(IS_ABSOLUTE "${_tw_bindir}")
  set(_tw_bin "${_tw_bindir}")
else()
  set(_tw_bin "${_tw_prefix}/${_tw_bindir}")
endif()

# The launcher's MODULEDIR: empty for the interpreter's own site-packages; a
# folder under the prefix relative to the launcher's, so that a moved prefix
# keeps working; any other as it is.
file(TO_CMAKE_PATH "${_tw_dir}" _tw_dir)
file(TO_CMAKE_PATH "${_tw_prefix}" _tw_prefix_path)
string(REGEX REPLACE "/+$" "" _tw_prefix_path "${_tw_prefix_path}")
string(LENGTH "${_tw_prefix_path}/" _tw_length)
string(SUBSTRING "${_tw_dir}/" 0 ${_tw_length} _tw_head)
if(_tw_dir STREQUAL _tw_site)
  set(_tw_launcher_dir "")
elseif(NOT IS_ABSOLUTE "${_tw_bindir}" AND NOT IS_ABSOLUTE "${_tw_moduledir}"
       AND _tw_head STREQUAL "${_tw_prefix_path}/")
  file(RELATIVE_PATH _tw_launcher_dir "${_tw_bin}" "${_tw_dir}")
  if(_tw_launcher_dir STREQUAL "")
    set(_tw_launcher_dir ".")
  endif()
else()
  set(_tw_launcher_dir "${_tw_dir}")
endif()
if(_tw_launcher_dir MATCHES "[\r\n]")
  message(FATAL_ERROR "The launcher cannot hold a folder with a line break: ${_tw_dir}")
endif()
string(REPLACE "\\" "\\\\" _tw_launcher_dir "${_tw_launcher_dir}")
string(REPLACE "'" "\\'" _tw_launcher_dir "${_tw_launcher_dir}")
file(READ "${_tw_launcher_template}" _tw_text)
string(REPLACE "@TARNWICK_LAUNCHER_MODULEDIR@" "${_tw_launcher_dir}" _tw_text "${_tw_text}")
file(WRITE "${_tw_launcher}" "${_tw_text}")

file(INSTALL DESTINATION "${_tw_dir}" TYPE MODULE FILES "${_tw_module}")
file(INSTALL DESTINATION "${_tw_bin}" TYPE PROGRAM FILES "${_tw_launcher}")

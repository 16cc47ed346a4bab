# What vemt_add_module guarantees for every module, whatever the author's project does.
#
# VEMT_MODULE_CODE_OPTIONS: the compile options that change fuel and signatures, pinned for all
#   module code (the module's sources, the metered libraries and the runtime). They come after
#   the build type's flags, so Debug, Release or no build type give the same blocks. Any build
#   step that compiles or optimises module code (a whole-module bitcode step too) uses them.
# vemt_add_build_note(TARGET [FUEL_CHECKS returns|loops] [COMMIT deferred|per-return]): compiles
#   the build fingerprint into TARGET as the ELF note ".note.vemt.build" (owner "vemt", type 1):
#   `key=value` lines naming the compiler, the metering pass, these options, how module code was
#   metered (unit=module: as one unit), where the budget is tested (fuel_checks=returns or loops),
#   how returns commit (commit=deferred or per-return) and the sanitisers, so that
#   two parties can tell whether their fuel figures and exhaustion points are comparable.
# vemt_check_after_link(TARGET): after TARGET is linked, `vemt check` (the vemt::vemt target:
#   this tree's vemt, or the installed one) refuses it unless it exports exactly the seven
#   boundary symbols and imports nothing outside the allow-list; the build then fails with each
#   offending import, demangled, and what to do about it. Before that, VemtUnitClosure.cmake
#   refuses a link that defined any symbol the metered unit left for the loader.

# Assertions change code, so module code is built one way: without them.
set(VEMT_MODULE_CODE_OPTIONS -O2 -DNDEBUG)

# The pass is identified by a digest of its sources. The installed package records the digest
# of the sources it was built from, and ships the note's source next to this file.
include(${CMAKE_CURRENT_LIST_DIR}/vemtPassVersion.cmake OPTIONAL)
if(NOT DEFINED VEMT_METERING_PASS_VERSION)
  file(GLOB pass_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../metering/pass/*.cpp
       ${CMAKE_CURRENT_LIST_DIR}/../metering/pass/*.hpp)
  list(SORT pass_sources)
  # An edited pass source changes the digest, so it configures the tree again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${pass_sources})
  set(pass_digest_input "")
  foreach(source IN LISTS pass_sources)
    file(READ ${source} text)
    string(APPEND pass_digest_input "${text}")
  endforeach()
  string(SHA256 pass_digest "${pass_digest_input}")
  string(SUBSTRING "${pass_digest}" 0 16 VEMT_METERING_PASS_VERSION)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/build_note.cpp)
  set(VEMT_BUILD_NOTE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/build_note.cpp)
else()
  set(VEMT_BUILD_NOTE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../metering/runtime/build_note.cpp)
  cmake_path(NORMAL_PATH VEMT_BUILD_NOTE_SOURCE)
endif()

function(vemt_add_build_note target)
  cmake_parse_arguments(ARG "" "FUEL_CHECKS;COMMIT" "" ${ARGN})
  if(NOT ARG_FUEL_CHECKS)
    set(ARG_FUEL_CHECKS returns)
  endif()
  if(NOT ARG_COMMIT)
    set(ARG_COMMIT per-return)
  endif()
  set(sanitizers "${VEMT_SANITIZERS}")
  if(sanitizers STREQUAL "")
    set(sanitizers none)
  endif()
  list(JOIN VEMT_MODULE_CODE_OPTIONS " " flags)
  # The compiler's own version string and the standard library's come from the compiler.
  set(lines "pass=${VEMT_METERING_PASS_VERSION}\\nflags=${flags}\\nunit=module\\n")
  string(APPEND lines "fuel_checks=${ARG_FUEL_CHECKS}\\n")
  string(APPEND lines "commit=${ARG_COMMIT}\\n")
  string(APPEND lines "sanitizers=${sanitizers}\\n")
  # One note source per kind of note, each next to its own fingerprint lines: a source file's
  # include path is set per directory, so modules of one directory built with different fuel
  # checks need sources of their own.
  set(dir ${CMAKE_BINARY_DIR}/vemt_build_note/${ARG_FUEL_CHECKS}-${ARG_COMMIT})
  file(CONFIGURE OUTPUT ${dir}/build_fingerprint.inc
       CONTENT "#define VEMT_BUILD_FINGERPRINT_LINES \"${lines}\"\n" @ONLY)
  configure_file(${VEMT_BUILD_NOTE_SOURCE} ${dir}/build_note.cpp COPYONLY)
  target_sources(${target} PRIVATE ${dir}/build_note.cpp)
endfunction()

find_program(VEMT_LLVM_NM NAMES llvm-nm-14 HINTS /usr/lib/llvm-14/bin)

function(vemt_check_after_link target)
  # A sanitiser's runtime and its instrumentation bring symbols of their own to the link.
  if("${VEMT_SANITIZERS}" STREQUAL "")
    if(NOT VEMT_LLVM_NM)
      message(FATAL_ERROR "vemt_add_module needs llvm-nm-14: install Debian's llvm-14")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${VEMT_LLVM_NM}
              -DUNIT=${CMAKE_CURRENT_BINARY_DIR}/${target}.unit.o
              -DMODULE=$<TARGET_FILE:${target}>
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VemtUnitClosure.cmake
      COMMENT "Checking that the link of module ${target} added no code"
      VERBATIM)
  endif()
  # The findings are shown when the module is refused, which also removes it, so that the next
  # build links and checks it again.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND sh -c "findings=$(\"$1\" check \"$2\") || { echo \"$findings\"; rm -f \"$2\"; exit 1; }"
            vemt-check
            $<TARGET_FILE:vemt::vemt> $<TARGET_FILE:${target}>
    COMMENT "Checking the exports and imports of module ${target}"
    VERBATIM)
  if(TARGET vemt_metering_pass)  # in this tree, where vemt is built too
    add_dependencies(${target} vemt)
  endif()
endfunction()

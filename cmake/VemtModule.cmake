# Building metered code and algorithm modules.
#
# The same file serves this source tree (and projects that add it with add_subdirectory or
# FetchContent) and the installed package (vemtConfig.cmake includes it after the exported
# targets). Both name what a module is built from by the same vemt:: targets: aliases in the
# tree, imported targets from the package. The functions read nothing from the directory that
# included this file, so they work from any folder of the calling project.
#
# vemt_meter_target(TARGET): compiles TARGET's sources as module code: position independent,
#   hidden visibility, every standard-library template instantiated in the module, and
#   instrumented by the metering pass.
# vemt_add_module(NAME SOURCES ... [LIBRARIES ...] [EXPORTS ...] [BLOCK_MAP_DIR DIR] [UNMETERED]
#                 [UNCHECKED] [PROFILE] [FUEL_CHECKS returns|loops]
#                 [COMMIT deferred|per-return]):
#   a metered shared library that exports exactly the seven boundary symbols, plus EXPORTS
#   (test fixtures only), built as one unit (VemtModuleUnit.cmake) from its sources and the
#   bitcode of the metering runtime, the module's own standard library and the JSON, challenge
#   and algorithm libraries (what the author kit, vemt_kit/module_kit.hpp, builds on; only the
#   code the module uses is kept).
#   LIBRARIES are vemt libraries built with vemt_add_library, named as in this tree
#   (vemt_json), whose headers the sources include. BLOCK_MAP_DIR makes the pass write the
#   unit's block map (functions, blocks, costs, constants) into DIR. UNMETERED (this tree only)
#   builds the same unit without the pass: the baseline of overhead benchmarks.
#   Before linking, the pass plugin's author check refuses what in the module's own sources
#   would escape metering (assembly, naked or indirect functions, reserved names, writes to the
#   meters; see metering/pass/author_code_check.hpp). After linking, `vemt check` refuses a
#   module that exports more or less than the seven boundary symbols, imports what bypasses
#   metering or accounting or runs code at load time (see VemtModuleGuarantees.cmake); modules
#   with EXPORTS or UNMETERED are not checked after linking, and UNCHECKED test fixtures that
#   break the rules on purpose are checked neither before nor after.
#   The module's profile twin, libNAME.profile.so (see VemtProfile.cmake), is built too, unless
#   the calling project sets VEMT_PROFILE_TWINS to OFF; PROFILE builds it in any case (test
#   fixtures with EXPORTS or UNCHECKED have none without it).
#   FUEL_CHECKS says where the budget is tested: at returns (the default), or also at every loop
#   back-edge (loops), so that a call stuck in a loop that calls nothing ends out of fuel; the
#   build note records it, and the twin is built the same way.
#   COMMIT says how returns commit: deferred (the default) keeps the amounts of internal returns
#   on the thread while the thread's room allows and commits in full at every return to the
#   host; per-return commits every return into the shared globals. A single thread sees the same
#   fuel, signature and exhaustion either way (docs/metering-performance.md says what differs
#   under threads); the build note records the choice, and the twin is built the same way.

set(VEMT_MODULE_EXPORTS
  entry_point help
  __fuel_remaining __runtime_signature
  __curr_memory_usage __total_memory_usage __max_memory_usage)
set(VEMT_MODULE_LIBRARIES vemt_json vemt_challenges vemt_algorithms)

include(${CMAKE_CURRENT_LIST_DIR}/VemtModuleUnit.cmake)

# Module code is compiled by clang++ 14, whatever compiler the calling project uses: the pass
# plugin, the libraries' bitcode and the records' layout are clang 14's. Where the project's
# compiler is another one, module targets compile through a launcher that runs clang++-14 with
# the command line CMake wrote for the project's compiler (whose flags both compilers share).
find_program(VEMT_MODULE_CXX NAMES clang++-14 HINTS /usr/lib/llvm-14/bin)
if(NOT VEMT_MODULE_CXX)
  message(FATAL_ERROR "vemt modules are compiled by clang++-14: install Debian's clang-14")
endif()
set(VEMT_MODULE_COMPILER_LAUNCHER)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14
   OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 15)
  set(VEMT_MODULE_COMPILER_LAUNCHER ${CMAKE_BINARY_DIR}/vemt_module_cxx)
  file(CONFIGURE OUTPUT ${VEMT_MODULE_COMPILER_LAUNCHER}
       CONTENT "#!/bin/sh\n# Drops the project's compiler, runs module code's.\nshift\nexec \"@VEMT_MODULE_CXX@\" \"$@\"\n"
       @ONLY)
  file(CHMOD ${VEMT_MODULE_COMPILER_LAUNCHER}
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
endif()
# Debug info for build types that bring none of their own. Full debug info rather than line
# tables only: profiles then name functions with their scopes and parameters.
set(VEMT_MODULE_LINE_TABLES "$<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g>")

# The pass plugin's file. Compile steps depend on it, so that a changed pass re-instruments
# everything.
function(vemt_metering_pass_file out)
  if(TARGET vemt_metering_pass)
    get_target_property(dir vemt_metering_pass LIBRARY_OUTPUT_DIRECTORY)
    set(${out} ${dir}/vemt_metering_pass${CMAKE_SHARED_MODULE_SUFFIX} PARENT_SCOPE)
  else()
    get_target_property(file vemt::metering_pass LOCATION)
    set(${out} ${file} PARENT_SCOPE)
  endif()
endfunction()

# The metered build of a vemt library: the tree's own target, or the package's.
function(vemt_metered_library out name)
  if(TARGET ${name}_metered)
    set(${out} ${name}_metered PARENT_SCOPE)
  else()
    string(REGEX REPLACE "^vemt_" "" short_name ${name})
    set(${out} vemt::${short_name}_metered PARENT_SCOPE)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VemtModuleGuarantees.cmake)

# The functions here may run in another project's directories (add_subdirectory, FetchContent),
# which do not see this file's variables: the settings they read are kept as global properties,
# and each function brings them back into its own scope first.
set(VEMT_MODULE_SETTINGS VEMT_MODULE_EXPORTS VEMT_MODULE_LIBRARIES VEMT_MODULE_CODE_OPTIONS
                         VEMT_METERING_PASS_VERSION VEMT_BUILD_NOTE_SOURCE
                         VEMT_MODULE_COMPILER_LAUNCHER VEMT_MODULE_LINE_TABLES)
foreach(setting IN LISTS VEMT_MODULE_SETTINGS)
  set_property(GLOBAL PROPERTY ${setting} "${${setting}}")
endforeach()
set_property(GLOBAL PROPERTY VEMT_MODULE_SETTINGS ${VEMT_MODULE_SETTINGS})

macro(vemt_restore_module_settings)
  get_property(VEMT_MODULE_SETTINGS GLOBAL PROPERTY VEMT_MODULE_SETTINGS)
  foreach(setting IN LISTS VEMT_MODULE_SETTINGS)
    get_property(${setting} GLOBAL PROPERTY ${setting})
  endforeach()
endmacro()

# Module code compiles with clang++ 14 (see VEMT_MODULE_COMPILER_LAUNCHER above).
function(vemt_use_module_compiler target)
  vemt_restore_module_settings()
  if(VEMT_MODULE_COMPILER_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER ${VEMT_MODULE_COMPILER_LAUNCHER})
  endif()
endfunction()

# Module code without the pass: the part of vemt_meter_target that an unmetered baseline shares.
# The prelude is found on the metering runtime's include path.
function(vemt_module_code_target target)
  vemt_restore_module_settings()
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  vemt_use_module_compiler(${target})
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:vemt::metering_runtime,INTERFACE_INCLUDE_DIRECTORIES>)
  # DWARF 4, as the libraries' bitcode has it, so that valgrind can read the module's debug
  # info whatever the author's project asks for. Module code always carries debug info, which
  # changes no instruction and so neither fuel nor signature, so that profiles and fault reports
  # name the author's functions and lines in every build type.
  target_compile_options(${target} PRIVATE ${VEMT_MODULE_CODE_OPTIONS}
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include vemt_metering/module_prelude.hpp>"
    -fdebug-default-version=4 ${VEMT_MODULE_LINE_TABLES})
  # The dynamic-type check of a sanitised build looks each object's vtable up in a cache that
  # the sanitiser's runtime fills as the process runs, and calls out on a miss: which of its
  # blocks run would depend on where the vtables were loaded and on what ran before, and so
  # would the fuel of every virtual call.
  if(VEMT_SANITIZERS)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

function(vemt_meter_target target)
  vemt_module_code_target(${target})
  vemt_metering_pass_file(pass)
  target_compile_options(${target} PRIVATE -fpass-plugin=${pass})
  if(TARGET vemt_metering_pass)
    add_dependencies(${target} vemt_metering_pass)
  endif()
  get_target_property(sources ${target} SOURCES)
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS ${pass})
endfunction()

# The whole module as one unit (see VemtModuleUnit.cmake), plain or metered from the same
# bitcode: the module's sources, the metered libraries', the metering runtime's and the module's
# own standard library's.
function(vemt_add_module_as_unit name)
  cmake_parse_arguments(ARG "UNMETERED;UNCHECKED" "BLOCK_MAP_DIR"
                        "SOURCES;LIBRARIES;KEEP;PASS_OPTIONS" ${ARGN})
  add_library(${name} SHARED)
  vemt_module_code_target(${name})
  target_link_libraries(${name} PRIVATE vemt::boundary vemt::module_kit)
  set(libs)
  foreach(lib IN LISTS ARG_LIBRARIES)
    vemt_metered_library(metered ${lib})
    list(APPEND libs ${metered})
  endforeach()
  set(options)
  if(ARG_UNMETERED)
    list(APPEND options UNMETERED)
  endif()
  if(ARG_UNCHECKED)
    list(APPEND options UNCHECKED)
  endif()
  if(ARG_BLOCK_MAP_DIR)
    list(APPEND options BLOCK_MAP_DIR ${ARG_BLOCK_MAP_DIR})
  endif()
  vemt_module_unit(${name} SOURCES ${ARG_SOURCES} LIBRARIES ${libs} vemt::metering_runtime
                   KEEP ${ARG_KEEP} ${options} PASS_OPTIONS ${ARG_PASS_OPTIONS})
endfunction()

# The pass's option for a COMMIT choice: deferred returns, or the inline commit at every return.
function(vemt_commit_pass_option out commit)
  if(commit STREQUAL "deferred")
    set(${out} -vemt-commit=deferred PARENT_SCOPE)
  else()
    set(${out} -vemt-commit=inline PARENT_SCOPE)
  endif()
endfunction()

function(vemt_add_module name)
  cmake_parse_arguments(ARG "UNMETERED;UNCHECKED;PROFILE" "BLOCK_MAP_DIR;FUEL_CHECKS;COMMIT"
                        "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  vemt_restore_module_settings()
  if(NOT ARG_FUEL_CHECKS)
    set(ARG_FUEL_CHECKS returns)
  endif()
  if(NOT ARG_FUEL_CHECKS MATCHES "^(returns|loops)$")
    message(FATAL_ERROR "vemt_add_module(${name}): FUEL_CHECKS is returns or loops, "
                        "not '${ARG_FUEL_CHECKS}'")
  endif()
  if(NOT ARG_COMMIT)
    set(ARG_COMMIT deferred)
  endif()
  if(NOT ARG_COMMIT MATCHES "^(deferred|per-return)$")
    message(FATAL_ERROR "vemt_add_module(${name}): COMMIT is deferred or per-return, "
                        "not '${ARG_COMMIT}'")
  endif()
  vemt_commit_pass_option(commit_option ${ARG_COMMIT})
  set(symbols ${VEMT_MODULE_EXPORTS} ${ARG_EXPORTS})
  set(libraries ${ARG_LIBRARIES})
  if(NOT ARG_UNMETERED)
    list(APPEND libraries ${VEMT_MODULE_LIBRARIES})
    list(REMOVE_DUPLICATES libraries)
  endif()
  set(unmetered)
  if(ARG_UNMETERED)
    set(unmetered UNMETERED)
  endif()
  set(unchecked)
  if(ARG_UNCHECKED)
    set(unchecked UNCHECKED)
  endif()

  vemt_require_module_units()
  set(block_map)
  if(ARG_BLOCK_MAP_DIR)
    set(block_map BLOCK_MAP_DIR ${ARG_BLOCK_MAP_DIR})
  endif()
  vemt_add_module_as_unit(${name} SOURCES ${ARG_SOURCES} LIBRARIES ${libraries}
                          KEEP ${symbols} ${unmetered} ${unchecked} ${block_map}
                          PASS_OPTIONS -vemt-fuel-checks=${ARG_FUEL_CHECKS} ${commit_option})
  vemt_add_build_note(${name} FUEL_CHECKS ${ARG_FUEL_CHECKS} COMMIT ${ARG_COMMIT})

  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
  list(JOIN symbols ";\n    " body)
  file(GENERATE OUTPUT "${script}" CONTENT "{\n  global:\n    ${body};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${script}" PREFIX "lib")
  # Test fixtures with extra exports, unmetered baselines and fixtures that break the rules on
  # purpose are no modules to ship.
  if(NOT ARG_EXPORTS AND NOT ARG_UNMETERED AND NOT ARG_UNCHECKED)
    vemt_check_after_link(${name})
  endif()

  # Modules come with their profile twin unless the calling project sets VEMT_PROFILE_TWINS
  # to OFF; test fixtures and unmetered baselines only when they ask for it.
  set(twin_by_default ON)
  if(DEFINED VEMT_PROFILE_TWINS AND NOT VEMT_PROFILE_TWINS OR ARG_EXPORTS OR ARG_UNCHECKED)
    set(twin_by_default OFF)
  endif()
  if((ARG_PROFILE OR twin_by_default) AND NOT ARG_UNMETERED)
    vemt_add_profile_twin(${name} SOURCES ${ARG_SOURCES} LIBRARIES ${libraries}
                          EXPORTS ${symbols} FUEL_CHECKS ${ARG_FUEL_CHECKS} COMMIT ${ARG_COMMIT})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VemtProfile.cmake)

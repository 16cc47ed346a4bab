# Whole-module builds: a module's code optimised and metered as one unit.
#
# Metering per translation unit counts the returns of every helper that another file defines,
# since it cannot be inlined across files before the pass runs: each is a commit. Built as one
# unit, the module's sources, the libraries it links, the metering runtime (the accounting
# behind operator new and delete included) and the module's own standard library are compiled
# to bitcode without the pass, linked into one module with llvm-link, internalised down to the
# symbols the host and the pass need, optimised once with the pass running last, and compiled
# to one object.
#
# vemt_module_unit(NAME SOURCES ... LIBRARIES ... KEEP ... [UNMETERED] [BLOCK_MAP_DIR DIR]
#                  [PASS_OPTIONS ...])
#   Gives the shared library NAME (already added, without sources) its code: SOURCES compiled
#   with NAME's compile options, definitions and include directories (read at generation time,
#   so options given to NAME later count too; LIBRARIES give their include directories), then
#   the libraries' bitcode (see vemt_add_libraries_bitcode). KEEP are the
#   symbols that stay external (the exports). UNMETERED optimises the same unit without the
#   pass. PASS_OPTIONS, and the target property VEMT_PASS_OPTIONS of NAME, go to the pass.
#
# vemt_require_module_units(): stops with what to install unless the LLVM tools are found and
#   the libraries' bitcode is known (this tree's, or the installed package's).
#
# vemt_add_libraries_bitcode(): in this tree, builds and installs the libraries' bitcode that
#   every unit links after its own code.

find_program(VEMT_LLVM_LINK NAMES llvm-link-14 HINTS /usr/lib/llvm-14/bin)
find_program(VEMT_LLVM_OPT NAMES opt-14 HINTS /usr/lib/llvm-14/bin)
find_program(VEMT_LLC NAMES llc-14 HINTS /usr/lib/llvm-14/bin)

function(vemt_require_llvm_tools)
  if(NOT VEMT_LLVM_LINK OR NOT VEMT_LLVM_OPT OR NOT VEMT_LLC)
    message(FATAL_ERROR "vemt modules are linked, optimised and metered as one unit by "
                        "llvm-link-14, opt-14 and llc-14: install Debian's llvm-14")
  endif()
endfunction()

function(vemt_require_module_units)
  vemt_require_llvm_tools()
  get_property(bitcode GLOBAL PROPERTY VEMT_LIBRARIES_BITCODE)
  if(NOT bitcode)
    message(FATAL_ERROR "vemt_add_module: the libraries' bitcode is unknown; call it after "
                        "find_package(vemt) or after the vemt source tree has been added")
  endif()
endfunction()

# Flags of TARGET's compile steps that must not reach a bitcode copy: the pass itself.
function(vemt_copy_compile_settings copy target)
  set_property(TARGET ${copy} PROPERTY COMPILE_OPTIONS
    "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,EXCLUDE,fpass-plugin|vemt-block-map-dir|-Xclang|-load|-mllvm|vemt_metering_pass>")
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS)
    set_property(TARGET ${copy} PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  set_target_properties(${copy} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  vemt_use_module_compiler(${copy})
  target_compile_options(${copy} PRIVATE -emit-llvm)
endfunction()

# The bitcode copy (an object-library target) of metered library TARGET, in OUT.
function(vemt_library_bitcode out target)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  set(copy ${target}_bitcode)
  if(NOT TARGET ${copy})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/]")
    add_library(${copy} OBJECT EXCLUDE_FROM_ALL ${sources})
    vemt_copy_compile_settings(${copy} ${target})
    target_link_libraries(${copy} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

# Every unit links the same library bitcode after its own code: all metered libraries, the
# metering runtime and the module's own standard library, linked into one file in a fixed
# order. Modules built in this tree, in a project that adds it and from the installed package
# thus start from the same input, so they are optimised and metered alike (the order of a
# link's inputs can change what the optimiser does, and so the fuel). What a module does not
# use is dropped when the unit is internalised.
function(vemt_add_libraries_bitcode)
  vemt_require_llvm_tools()
  set(objects)
  set(copies)
  foreach(library IN ITEMS vemt_decimal_metered vemt_json_metered vemt_challenges_metered
                           vemt_algorithms_metered vemt_metering_runtime vemt_module_std)
    vemt_library_bitcode(copy ${library})
    list(APPEND copies ${copy})
    list(APPEND objects $<TARGET_OBJECTS:${copy}>)
  endforeach()
  set(file ${PROJECT_BINARY_DIR}/vemt_libraries.bc)
  add_custom_command(OUTPUT ${file}
    COMMAND ${VEMT_LLVM_LINK} -o ${file} ${objects}
    DEPENDS ${objects} ${copies}
    COMMENT "Linking the libraries' bitcode for module units"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(vemt_libraries_bitcode ALL DEPENDS ${file})
  set_property(GLOBAL PROPERTY VEMT_LIBRARIES_BITCODE ${file})
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/vemt)
endfunction()

function(vemt_module_unit name)
  cmake_parse_arguments(ARG "UNMETERED;UNCHECKED" "BLOCK_MAP_DIR"
                        "SOURCES;LIBRARIES;KEEP;PASS_OPTIONS" ${ARGN})
  set(code ${name}_unit_code)
  add_library(${code} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  vemt_copy_compile_settings(${code} ${name})
  target_link_libraries(${code} PRIVATE $<TARGET_PROPERTY:${name},LINK_LIBRARIES> ${ARG_LIBRARIES})

  get_property(libraries_bitcode GLOBAL PROPERTY VEMT_LIBRARIES_BITCODE)
  set(objects $<TARGET_OBJECTS:${code}> ${libraries_bitcode})
  set(bitcode_targets ${code})
  if(TARGET vemt_libraries_bitcode)
    list(APPEND bitcode_targets vemt_libraries_bitcode)
  endif()

  # Symbols a unit keeps whatever the module exports: what the pass inserts references to (the
  # accumulators, the commit and the report, the module-local names of budget and signature,
  # the fault site, the lines of the budget and signature and of the memory counters, which the
  # assembler names).
  # Set here, not at the top of the file, because a project that adds this tree with
  # add_subdirectory or FetchContent calls the function from a directory that does not see
  # this file's variables.
  set(keep ${ARG_KEEP}
    __vemt_thread_meters __thread_local_fuel_used __thread_local_runtime_signature
    __commit_tls __check_fuel __vemt_fuel_exhausted
    __vemt_commit_saving_registers __vemt_publish_committed __vemt_take_room
    __vemt_module_fuel_remaining __vemt_module_runtime_signature __vemt_meter_line
    __vemt_memory_line
    # Written by the fault-sites step after optimisation: internal, it would be folded to null.
    __vemt_fault_site)
  list(JOIN keep "," keep_list)
  # Module code is optimised one way whatever the build type (VEMT_MODULE_CODE_OPTIONS).
  set(level O2)
  set(pass_options)
  set(pass_dependency)
  set(passes internalize,globaldce,default<${level}>)
  if(NOT ARG_UNMETERED)
    # After metering: where each standard-library fault was raised from (fault_sites.hpp).
    string(APPEND passes ,vemt-fault-sites)
    vemt_metering_pass_file(pass)
    # -load registers the pass's options, -load-pass-plugin runs it last in the pipeline.
    set(pass_options -load=${pass} -load-pass-plugin=${pass} ${ARG_PASS_OPTIONS}
                     "$<TARGET_PROPERTY:${name},VEMT_PASS_OPTIONS>")
    if(ARG_BLOCK_MAP_DIR)
      list(APPEND pass_options -vemt-block-map-dir=${ARG_BLOCK_MAP_DIR})
    endif()
    set(pass_dependency ${pass})
    if(TARGET vemt_metering_pass)
      list(APPEND pass_dependency vemt_metering_pass)
    endif()
  endif()

  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${name}.unit)
  # The author's code on its own, before the runtime and the libraries join it: the pass
  # plugin's check refuses what would escape metering there (see author_code_check.hpp).
  set(author_check)
  if(NOT ARG_UNMETERED AND NOT ARG_UNCHECKED)
    set(author_check
      COMMAND ${VEMT_LLVM_LINK} -o ${stem}.author.bc $<TARGET_OBJECTS:${code}>
      COMMAND ${VEMT_LLVM_OPT} -load-pass-plugin=${pass} -passes=vemt-author-check
              -disable-output ${stem}.author.bc)
  endif()
  # The unit's block map is the directory's only one: none of an earlier build stays.
  set(clear_block_map)
  if(ARG_BLOCK_MAP_DIR AND NOT ARG_UNMETERED)
    set(clear_block_map COMMAND ${CMAKE_COMMAND} -E rm -rf ${ARG_BLOCK_MAP_DIR})
  endif()
  add_custom_command(OUTPUT ${stem}.o
    ${clear_block_map}
    ${author_check}
    COMMAND ${VEMT_LLVM_LINK} -o ${stem}.linked.bc ${objects}
    COMMAND ${VEMT_LLVM_OPT} ${pass_options} -internalize-public-api-list=${keep_list}
            -passes=${passes} ${stem}.linked.bc -o ${stem}.bc
    COMMAND ${VEMT_LLC} -${level} -relocation-model=pic -filetype=obj ${stem}.bc -o ${stem}.o
    DEPENDS ${objects} ${bitcode_targets} ${pass_dependency}
    COMMENT "Building ${name} as one unit"
    COMMAND_EXPAND_LISTS VERBATIM)
  target_sources(${name} PRIVATE ${stem}.o)
  set_source_files_properties(${stem}.o PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  set_property(TARGET ${name} PROPERTY VEMT_MODULE_SOURCES ${ARG_SOURCES})
endfunction()

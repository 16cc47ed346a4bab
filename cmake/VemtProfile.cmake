# Profile twins: a module built once more from the same code with the metering pass's profile
# mode, which keeps, besides the same fuel and signature, where the fuel went (see
# include/vemt/profile.hpp). `vemt profile` runs the twin.
#
# vemt_add_profile_twin(NAME SOURCES ... LIBRARIES ... EXPORTS ...): the twin of module NAME,
#   libNAME.profile.so next to it, target NAME_profile, built the way NAME is: SOURCES with
#   NAME's compile options, definitions and include directories (read at generation time, so
#   options given to NAME after vemt_add_module count too) and the vemt LIBRARIES NAME links,
#   as one unit metered once in profile mode where this tree builds modules as units, else each
#   source in profile mode with profiled copies of the metered libraries; and the profile
#   runtime. vemt_add_module(... PROFILE) calls it; EXPORTS are the module's.
#
# In this source tree the profiled copies of the metered libraries are made from their sources
# when a twin first needs them, and installed with the package (vemt::json_metered_profiled,
# ...), where twins of other projects find them.

# The copy of metered static library TARGET built in profile mode: TARGET_profiled, made once.
function(vemt_profiled_library out target)
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    set(${out} ${target}_profiled PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  set(copy ${target}_profiled)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()

  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/ REGEX "^[^/]")
  add_library(${copy} STATIC ${sources})
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
    set_property(TARGET ${copy} PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  get_target_property(public_headers ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(public_headers)
    set_property(TARGET ${copy} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${public_headers}")
  endif()
  vemt_module_code_target(${copy})
  vemt_profile_mode_target(${copy} "${sources}")

  get_target_property(dependencies ${target} LINK_LIBRARIES)
  foreach(dependency IN LISTS dependencies)
    if(TARGET ${dependency})
      get_target_property(metered ${dependency} VEMT_METERED)
      if(metered)
        vemt_profiled_library(dependency ${dependency})
      endif()
    endif()
    target_link_libraries(${copy} PUBLIC ${dependency})
  endforeach()

  get_target_property(export_name ${target} EXPORT_NAME)
  if(export_name)
    set_target_properties(${copy} PROPERTIES EXPORT_NAME ${export_name}_profiled)
    install(TARGETS ${copy} EXPORT vemtTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/vemt)
  endif()
endfunction()

# The profile mode's options, and the pass as a dependency of every compile step of SOURCES.
function(vemt_profile_mode_target target sources)
  vemt_metering_pass_file(pass)
  # Plugin options reach the pass only when clang itself has loaded the plugin.
  target_compile_options(${target} PRIVATE
    "SHELL:-Xclang -load -Xclang ${pass}" "SHELL:-mllvm -vemt-profile")
  if(TARGET vemt_metering_pass)
    add_dependencies(${target} vemt_metering_pass)
  endif()
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS ${pass})
endfunction()

# The twin's compile settings: the module's, read at generation time, without its block map (the
# module's; the twin has the same blocks).
function(vemt_copy_module_settings twin name)
  set_property(TARGET ${twin} PROPERTY COMPILE_OPTIONS
    "$<FILTER:$<TARGET_PROPERTY:${name},COMPILE_OPTIONS>,EXCLUDE,vemt-block-map-dir>")
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS)
    set_property(TARGET ${twin} PROPERTY ${property} "$<TARGET_PROPERTY:${name},${property}>")
  endforeach()
  vemt_module_code_target(${twin})
endfunction()

function(vemt_add_profile_twin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  set(twin ${name}_profile)
  set(metered)
  set(profiled)
  foreach(library IN LISTS ARG_LIBRARIES)
    vemt_metered_library(found ${library})
    list(APPEND metered ${found})
  endforeach()
  # The profiled copies are made where the twin is built as a unit too: the package installs
  # them for the twins of other projects.
  foreach(library IN LISTS metered ITEMS vemt::metering_runtime)
    vemt_profiled_library(found ${library})
    list(APPEND profiled ${found})
  endforeach()

  vemt_module_unit_available(as_unit)
  if(as_unit)
    # Built as the module is, one unit from the same bitcode, metered once in profile mode.
    add_library(${twin} SHARED)
    vemt_copy_module_settings(${twin} ${name})
    target_link_libraries(${twin} PRIVATE vemt::boundary vemt::module_kit vemt::profile_runtime)
    vemt_module_unit(${twin} SOURCES ${ARG_SOURCES} LIBRARIES ${metered} vemt::metering_runtime
                     KEEP ${ARG_EXPORTS} PASS_OPTIONS -vemt-profile)
  else()
    add_library(${twin} SHARED ${ARG_SOURCES})
    vemt_copy_module_settings(${twin} ${name})
    vemt_profile_mode_target(${twin} "${ARG_SOURCES}")
    target_link_libraries(${twin} PRIVATE vemt::boundary vemt::module_kit ${profiled}
                                          vemt::profile_runtime)
  endif()
  vemt_add_build_note(${twin})

  # The module's exports and the one a twin adds.
  set(twin_script ${CMAKE_CURRENT_BINARY_DIR}/${twin}.exports.map)
  list(JOIN ARG_EXPORTS ";\n    " body)
  file(GENERATE OUTPUT ${twin_script}
    CONTENT "{\n  global:\n    ${body};\n    __vemt_profile;\n  local: *;\n};\n")
  target_link_options(${twin} PRIVATE "LINKER:--version-script=${twin_script}")
  set_target_properties(${twin} PROPERTIES
    LINK_DEPENDS ${twin_script} PREFIX "lib" OUTPUT_NAME ${name}.profile)
endfunction()

# Profile twins: a module built once more from the same code with the metering pass's profile
# mode, which keeps, besides the same fuel and signature, where the fuel went (see
# include/vemt/profile.hpp). `vemt profile` runs the twin.
#
# vemt_add_profile_twin(NAME SOURCES ... LIBRARIES ... EXPORTS ... [FUEL_CHECKS MODE] [COMMIT FORM]):
#   the twin of module NAME,
#   libNAME.profile.so next to it, target NAME_profile, built the way NAME is: SOURCES with
#   NAME's compile options, definitions and include directories (read at generation time, so
#   options given to NAME after vemt_add_module count too) and the vemt LIBRARIES NAME links,
#   as one unit from the same bitcode as NAME, metered once in profile mode; and the profile
#   runtime. vemt_add_module(... PROFILE) calls it; EXPORTS, FUEL_CHECKS and COMMIT are the
#   module's.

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
  cmake_parse_arguments(ARG "" "FUEL_CHECKS;COMMIT" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  if(NOT ARG_FUEL_CHECKS)
    set(ARG_FUEL_CHECKS returns)
  endif()
  if(NOT ARG_COMMIT)
    set(ARG_COMMIT deferred)
  endif()
  vemt_commit_pass_option(commit_option ${ARG_COMMIT})
  set(twin ${name}_profile)
  set(metered)
  foreach(library IN LISTS ARG_LIBRARIES)
    vemt_metered_library(found ${library})
    list(APPEND metered ${found})
  endforeach()
  add_library(${twin} SHARED)
  vemt_copy_module_settings(${twin} ${name})
  target_link_libraries(${twin} PRIVATE vemt::boundary vemt::module_kit vemt::profile_runtime)
  vemt_module_unit(${twin} SOURCES ${ARG_SOURCES} LIBRARIES ${metered} vemt::metering_runtime
                   KEEP ${ARG_EXPORTS}
                   PASS_OPTIONS -vemt-profile -vemt-fuel-checks=${ARG_FUEL_CHECKS} ${commit_option})
  vemt_add_build_note(${twin} FUEL_CHECKS ${ARG_FUEL_CHECKS} COMMIT ${ARG_COMMIT})

  # The module's exports and the one a twin adds.
  set(twin_script ${CMAKE_CURRENT_BINARY_DIR}/${twin}.exports.map)
  list(JOIN ARG_EXPORTS ";\n    " body)
  file(GENERATE OUTPUT ${twin_script}
    CONTENT "{\n  global:\n    ${body};\n    __vemt_profile;\n  local: *;\n};\n")
  target_link_options(${twin} PRIVATE "LINKER:--version-script=${twin_script}")
  set_target_properties(${twin} PROPERTIES
    LINK_DEPENDS ${twin_script} PREFIX "lib" OUTPUT_NAME ${name}.profile)
endfunction()

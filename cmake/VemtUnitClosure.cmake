# cmake -DNM=llvm-nm -DUNIT=NAME.unit.o -DMODULE=libNAME.so -P VemtUnitClosure.cmake
#
# The module's code is its metered unit: every symbol the unit leaves undefined is for the
# loader to bind (an import), never for the link to define. A symbol the link defined came from
# code that the author's project added to the module's link (a static library, an object file,
# a source given to the target) and that the metering pass never saw. The module file is
# removed when it fails, so that the next build links and checks it again.

cmake_minimum_required(VERSION 3.25)

function(vemt_symbols out)
  execute_process(COMMAND ${NM} ${ARGN} --just-symbol-name RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vemt: cannot list the symbols of ${ARGN}: ${error}")
  endif()
  string(REGEX REPLACE "@[^\n]*" "" text "${text}")  # the version of a dynamic symbol
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" symbols "${text}")
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

vemt_symbols(needed --undefined-only ${UNIT})
vemt_symbols(imported --dynamic --undefined-only ${MODULE})
# What the C runtime's start files define for every shared library.
list(APPEND imported __dso_handle _GLOBAL_OFFSET_TABLE_)

set(defined)
foreach(symbol IN LISTS needed)
  if(NOT symbol IN_LIST imported)
    list(APPEND defined "${symbol}")
  endif()
endforeach()
if(defined)
  file(REMOVE ${MODULE})
  list(JOIN defined "\n  " shown)
  message(FATAL_ERROR
    "vemt: ${MODULE}: its link defines what its metered unit calls, with code the metering pass "
    "never saw (a library, object or source added to the module's link): link only what "
    "vemt_add_module links, and give module code to it as SOURCES or vemt LIBRARIES:\n  ${shown}")
endif()

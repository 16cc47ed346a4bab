# Runs the metering pass over INPUT with opt and checks the IR it emits (CHECK lines) and the
# block map it writes (MAP lines) with FileCheck.
# Usage: cmake -DOPT=... -DFILECHECK=... -DPLUGIN=... -DINPUT=... -DWORK_DIR=... [-DPASS_ARGS=...]
#   -P check_ir.cmake
# PASS_ARGS: further options of the pass, separated by commas.
string(REPLACE "," ";" PASS_ARGS "${PASS_ARGS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
get_filename_component(name ${INPUT} NAME)

# -load registers the plugin's options before they are parsed; -load-pass-plugin adds the pass.
execute_process(
  COMMAND ${OPT} -load=${PLUGIN} -load-pass-plugin=${PLUGIN} -passes=vemt-metering,verify
          -vemt-block-map-dir=${WORK_DIR} ${PASS_ARGS} -S ${INPUT} -o ${WORK_DIR}/${name}.out
  RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "opt failed on ${INPUT}")
endif()

# The map is named after the source path that opt was given.
file(GLOB block_map ${WORK_DIR}/*.blocks)
foreach(check IN ITEMS "CHECK;${WORK_DIR}/${name}.out" "MAP;${block_map}")
  list(GET check 0 prefix)
  list(GET check 1 output)
  execute_process(COMMAND ${FILECHECK} ${INPUT} --check-prefix=${prefix} --input-file=${output}
                  RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR "${prefix} lines of ${INPUT} do not match ${output}")
  endif()
endforeach()

# Configures the layer check fixture with one case and checks the outcome.
# cmake -DCASE=<case> -DRESULT=<pass|fail> [-DEXPECT=<regex>] -DWORK_DIR=<dir>
#       -DGENERATOR=<generator> -DC_COMPILER=<path>
#       [-DRECHECK_FILE=<file> -DRECHECK_LINE=<line> -DRECHECK_SCRIPT=<script>]
#       -P run_layer_check_case.cmake
# The configure must pass or fail as RESULT says, and its output must match
# EXPECT when given. With RECHECK_FILE, the configure must pass; the line is
# then appended to the file and the script run (both below the build
# directory), and RESULT and EXPECT hold for that run.
set(build_dir ${WORK_DIR}/${CASE})
file(REMOVE_RECURSE ${build_dir})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/layer_check_fixture -B ${build_dir}
          -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DFIXTURE_CASE=${CASE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(DEFINED RECHECK_FILE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The configure failed; expected it to pass before the recheck:\n${output}")
  endif()
  file(APPEND ${build_dir}/${RECHECK_FILE} "${RECHECK_LINE}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -P ${build_dir}/${RECHECK_SCRIPT}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
endif()
if(RESULT STREQUAL "pass" AND NOT result EQUAL 0)
  message(FATAL_ERROR "The check failed; expected it to pass:\n${output}")
elseif(RESULT STREQUAL "fail" AND result EQUAL 0)
  message(FATAL_ERROR "The check passed; expected it to fail:\n${output}")
endif()
# CMake wraps long messages; match against the text on one line.
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(DEFINED EXPECT AND NOT flat MATCHES "${EXPECT}")
  message(FATAL_ERROR "The output lacks '${EXPECT}':\n${output}")
endif()

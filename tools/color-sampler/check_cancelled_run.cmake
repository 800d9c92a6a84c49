# cmake -DPROGRAM=<path> -P check_cancelled_run.cmake: runs the colour-sampler
# program where the pick is always cancelled, with and without arguments, and
# fails unless it exits 0 with empty standard output and standard error.
function(check_run)
  execute_process(COMMAND ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "args [${ARGN}]: exit status '${status}', expected 0")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "args [${ARGN}]: unexpected standard output '${out}'")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "args [${ARGN}]: unexpected standard error '${err}'")
  endif()
endfunction()

check_run()
check_run(--ignored -x 42)

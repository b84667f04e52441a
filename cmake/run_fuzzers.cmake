# Runs each fuzzer in FUZZERS (a comma-separated list) for SECONDS, starting
# from its seeds in SEEDS/<name without _fuzzer>, with DICTIONARY.
#   cmake -DFUZZERS=... -DSEEDS=... -DDICTIONARY=... -DWORK=... -DSECONDS=... -P run_fuzzers.cmake

string(REPLACE "," ";" fuzzers "${FUZZERS}")
foreach(fuzzer IN LISTS fuzzers)
  get_filename_component(name "${fuzzer}" NAME_WE)
  string(REPLACE "_fuzzer" "" seeds_name "${name}")
  set(corpus "${WORK}/${name}/corpus")
  set(findings "${WORK}/${name}/findings")
  file(MAKE_DIRECTORY "${corpus}" "${findings}")
  message(STATUS "Fuzzing with ${name} for ${SECONDS} s")
  # close_fd_mask=3: the run logic's console lines would drown the report.
  execute_process(
    COMMAND "${fuzzer}" -max_total_time=${SECONDS} -close_fd_mask=3 -print_final_stats=1
      -dict=${DICTIONARY} -artifact_prefix=${findings}/ "${corpus}" "${SEEDS}/${seeds_name}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} found a fault (status ${status}); the input is in ${findings}")
  endif()
endforeach()

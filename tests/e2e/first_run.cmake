# The first ./run.sh and ./test.sh on a machine where a needed package is
# missing. It builds the relay once in a copy of the tree, so it runs only with
# the optimised build; it binds no port and changes nothing outside its copy.
if(NOT METRICFEED_SANITIZE)
  metricfeed_add_check(e2e_first_run
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/first_run_test.sh
    LABELS e2e setup TIMEOUT 1200)
  # Its build uses both cores of a CI machine: other tests wait meanwhile.
  set_tests_properties(e2e_first_run PROPERTIES PROCESSORS 2)
endif()

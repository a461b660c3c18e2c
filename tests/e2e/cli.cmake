# Command line, start-up output and exit statuses of the real binary.
metricfeed_add_e2e(e2e_cli
  COMMAND ${DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.py
  LABELS cli
  TIMEOUT 600)

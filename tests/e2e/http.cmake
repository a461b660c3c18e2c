# The HTTP layer seen from a raw client, curl as a real client, and start-up
# on a taken port.
metricfeed_add_e2e(e2e_http
  COMMAND ${DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_http.py
  LABELS http)

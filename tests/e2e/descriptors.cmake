# Thousands of subscribers under a soft descriptor limit of 1024.
metricfeed_add_e2e(e2e_descriptors COMMAND ${DEBIAN_PYTHON} tests/e2e/descriptors_test.py
  LABELS descriptors TIMEOUT 600)

metricfeed_add_e2e(e2e_exhaustion COMMAND ${DEBIAN_PYTHON} tests/e2e/exhaustion_test.py TIMEOUT 120)

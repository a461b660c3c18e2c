metricfeed_add_e2e(e2e_intake COMMAND ${DEBIAN_PYTHON} tests/e2e/intake_test.py)

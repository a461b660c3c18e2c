metricfeed_add_e2e(e2e_live COMMAND ${DEBIAN_PYTHON} tests/e2e/live_test.py)

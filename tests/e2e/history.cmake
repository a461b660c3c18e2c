metricfeed_add_e2e(e2e_history COMMAND ${DEBIAN_PYTHON} tests/e2e/history_test.py)

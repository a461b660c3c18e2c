metricfeed_add_e2e(e2e_subsets COMMAND ${DEBIAN_PYTHON} tests/e2e/subsets_test.py)

metricfeed_add_e2e(e2e_clients COMMAND ${DEBIAN_PYTHON} tests/e2e/clients_test.py)

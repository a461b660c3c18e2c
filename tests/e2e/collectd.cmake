# Starts a real collectd (Debian collectd-core) that posts to the relay.
metricfeed_add_e2e(e2e_collectd COMMAND ${DEBIAN_PYTHON} tests/e2e/collectd_test.py TIMEOUT 120)

# The nginx reverse-proxy recipe in dist/nginx, in front of the relay.
metricfeed_add_e2e(e2e_proxy COMMAND ${DEBIAN_PYTHON} tests/e2e/proxy_test.py LABELS proxy)

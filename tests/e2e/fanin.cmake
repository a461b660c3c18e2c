# Many hosts with the recipe in dist/collectd: senders, two aggregating
# collectd and their relays, each host in a network namespace of its own.
metricfeed_add_e2e(e2e_fanin COMMAND ${DEBIAN_PYTHON} tests/e2e/fanin_test.py LABELS fanin TIMEOUT 120)

# The live view in Debian's headless chromium, driven by playwright-core
# (tests/e2e/setup-node.sh installs it); loads the page from the relay and
# restarts the relay under it.
find_program(NODE_BIN NAMES node nodejs REQUIRED)
metricfeed_add_e2e(e2e_browser
  COMMAND ${NODE_BIN} ${CMAKE_CURRENT_SOURCE_DIR}/browser_test.js
  LABELS browser
  TIMEOUT 300)
# The fleet view: overview, host pages and their addresses, with the figures
# it prints for 1,000 and 100 hosts, each fed for a minute (15 s in the
# sanitized builds; FLEET_SECONDS sets it).
metricfeed_add_e2e(e2e_fleet_view
  COMMAND ${NODE_BIN} ${CMAKE_CURRENT_SOURCE_DIR}/fleet_view_test.js
  LABELS browser
  TIMEOUT 600)

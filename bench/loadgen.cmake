# The load generator: publishes collectd batches over HTTP and checks the
# WebSocket fan-out (see bench/README.md). Raw epoll, no Asio.
add_executable(loadgen
  loadgen/main.cpp
  loadgen/options.cpp
  loadgen/wire.cpp
  loadgen/inflate.cpp
  loadgen/marker.cpp
  loadgen/fleet.cpp
  loadgen/publisher.cpp
  loadgen/subscriber.cpp
  loadgen/subscriber_messages.cpp
  loadgen/procstat.cpp
  loadgen/report.cpp
  loadgen/selftest.cpp)
target_link_libraries(loadgen PRIVATE ZLIB::ZLIB OpenSSL::Crypto Threads::Threads)
metricfeed_add_check(loadgen_selftest COMMAND loadgen --selftest)
# The counters must catch every fault that a deliberately faulty relay injects,
# and stay at zero on its clean wire variants.
find_program(DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
metricfeed_add_check(loadgen_fault_check
  COMMAND ${DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/loadgen/check_faults.py $<TARGET_FILE:loadgen>
  TIMEOUT 180)

# The floor of fan-out: write(2) to N loopback connections and nothing else
# (bench/run-floor.sh; see bench/README.md).
add_executable(floor floor.cpp)

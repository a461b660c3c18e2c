# The soak test's short mode (about two minutes): steady posters and
# subscribers beside every kind of misbehaving client, then descriptors,
# RSS and answers checked (bench/soak.py). It brings its own build of the
# load generator, since sanitized builds leave bench/ out.
set(soak_loadgen_dir ${PROJECT_SOURCE_DIR}/bench/loadgen)
add_executable(soak_loadgen
  ${soak_loadgen_dir}/main.cpp ${soak_loadgen_dir}/options.cpp ${soak_loadgen_dir}/wire.cpp
  ${soak_loadgen_dir}/inflate.cpp ${soak_loadgen_dir}/marker.cpp ${soak_loadgen_dir}/fleet.cpp
  ${soak_loadgen_dir}/publisher.cpp
  ${soak_loadgen_dir}/subscriber.cpp ${soak_loadgen_dir}/subscriber_messages.cpp
  ${soak_loadgen_dir}/procstat.cpp ${soak_loadgen_dir}/report.cpp ${soak_loadgen_dir}/selftest.cpp)
target_link_libraries(soak_loadgen PRIVATE ZLIB::ZLIB OpenSSL::Crypto Threads::Threads)
metricfeed_add_e2e(e2e_soak
  COMMAND ${DEBIAN_PYTHON} bench/soak.py --mode short --loadgen $<TARGET_FILE:soak_loadgen>
  LABELS soak
  TIMEOUT 600)

# The Debian package: built from the optimised build, installed, checked and
# purged again. It changes the machine's package database, so it holds a lock
# of its own.
if(NOT METRICFEED_SANITIZE)
  metricfeed_add_check(e2e_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${PROJECT_BINARY_DIR}
    LABELS e2e package TIMEOUT 600)
  set_tests_properties(e2e_package PROPERTIES RESOURCE_LOCK dpkg)
endif()

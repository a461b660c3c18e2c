# The Debian package: built from the optimised build, installed, checked and
# purged again. It changes the machine's package database, so it holds a lock
# of its own.
if(NOT METRICFEED_SANITIZE)
  add_test(NAME e2e_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${PROJECT_BINARY_DIR}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(e2e_package PROPERTIES TIMEOUT 600 LABELS "e2e;package" RESOURCE_LOCK dpkg)
endif()

metricfeed_add_fuzz(valuelist_decoder
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/valuelist_decoder.cpp
  LIBS mf_valuelist)

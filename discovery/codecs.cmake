add_library(lidar_discovery_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/discovery_records.h
  ${CMAKE_CURRENT_LIST_DIR}/discovery_codec.h ${CMAKE_CURRENT_LIST_DIR}/discovery_codec.cpp)
target_link_libraries(lidar_discovery_codecs PUBLIC lidar_core)

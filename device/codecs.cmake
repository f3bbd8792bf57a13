add_library(lidar_device_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/version_codec.h ${CMAKE_CURRENT_LIST_DIR}/version_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config_codec.h ${CMAKE_CURRENT_LIST_DIR}/network_config_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_ops_codec.h ${CMAKE_CURRENT_LIST_DIR}/device_ops_codec.cpp)
target_link_libraries(lidar_device_codecs PUBLIC lidar_link_codecs)

add_library(lidar_upgrade_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/firmware_codec.h ${CMAKE_CURRENT_LIST_DIR}/firmware_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware_file.h ${CMAKE_CURRENT_LIST_DIR}/firmware_file.cpp)
target_link_libraries(lidar_upgrade_codecs PUBLIC lidar_core)

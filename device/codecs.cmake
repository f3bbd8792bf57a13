add_library(lidar_device_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/version_codec.h ${CMAKE_CURRENT_LIST_DIR}/version_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config_codec.h
  ${CMAKE_CURRENT_LIST_DIR}/network_config_block.h ${CMAKE_CURRENT_LIST_DIR}/network_config_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_fields.h ${CMAKE_CURRENT_LIST_DIR}/address_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config_plan.h ${CMAKE_CURRENT_LIST_DIR}/network_config_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config_change.h ${CMAKE_CURRENT_LIST_DIR}/network_config_change.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_config_texts.h ${CMAKE_CURRENT_LIST_DIR}/network_config_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_ops_codec.h ${CMAKE_CURRENT_LIST_DIR}/device_ops_codec.cpp)
target_link_libraries(lidar_device_codecs PUBLIC lidar_link_codecs)

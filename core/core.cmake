# Generic pieces every layer uses: byte reading and writing, checksums, clocks,
# time limits. QtCore only.
add_library(lidar_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bytes.h ${CMAKE_CURRENT_LIST_DIR}/bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.h ${CMAKE_CURRENT_LIST_DIR}/factory_defaults.h
  ${CMAKE_CURRENT_LIST_DIR}/timings.h ${CMAKE_CURRENT_LIST_DIR}/timings.cpp)
target_include_directories(lidar_core PUBLIC ${LIDAR_SOURCE_ROOT})
target_link_libraries(lidar_core PUBLIC Qt5::Core)

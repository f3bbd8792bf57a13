# Generic pieces every layer uses: byte reading and writing, checksums, clocks,
# time limits. QtCore only.
add_library(lidar_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bytes.h
  ${CMAKE_CURRENT_LIST_DIR}/append_block.h
  ${CMAKE_CURRENT_LIST_DIR}/append_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/little_endian.h
  ${CMAKE_CURRENT_LIST_DIR}/byte_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/byte_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hex.h
  ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_line.h
  ${CMAKE_CURRENT_LIST_DIR}/ui_work_queue.h
  ${CMAKE_CURRENT_LIST_DIR}/crc.h
  ${CMAKE_CURRENT_LIST_DIR}/crc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixed_text.h
  ${CMAKE_CURRENT_LIST_DIR}/fixed_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_text.h
  ${CMAKE_CURRENT_LIST_DIR}/address_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html.h
  ${CMAKE_CURRENT_LIST_DIR}/report_limiter.h
  ${CMAKE_CURRENT_LIST_DIR}/report_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/factory_defaults.h
  ${CMAKE_CURRENT_LIST_DIR}/clock.h
  ${CMAKE_CURRENT_LIST_DIR}/deadline_timer.h
  ${CMAKE_CURRENT_LIST_DIR}/deadline_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timings.h
  ${CMAKE_CURRENT_LIST_DIR}/timings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_target.h
  ${CMAKE_CURRENT_LIST_DIR}/write_target.cpp)
target_include_directories(lidar_core PUBLIC ${LIDAR_SOURCE_ROOT})
target_link_libraries(lidar_core PUBLIC Qt5::Core)

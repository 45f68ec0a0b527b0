# 'tavix serve': the instruments of a station on the network through an MQTT
# broker. Included from tools/tavix/CMakeLists.txt after the dashboard, whose
# link worker every instrument of the service runs on.
#
# The MQTT client is libmosquitto (Debian's libmosquitto-dev). Linux only
# for now: the Windows tool, and a build without the library or the
# dashboard, keep the command, which then says that it is not built in.
set(TAVIX_SERVE_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(tavix PRIVATE ${TAVIX_SERVE_DIR}/CommandsServe.cpp)
if(WIN32 OR NOT TARGET tavix_dashboard)
  return()
endif()
find_path(TAVIX_MOSQUITTO_INCLUDE mosquitto.h)
find_library(TAVIX_MOSQUITTO_LIBRARY mosquitto)
if(NOT TAVIX_MOSQUITTO_INCLUDE OR NOT TAVIX_MOSQUITTO_LIBRARY)
  message(STATUS "tavix serve: libmosquitto not found (Debian: libmosquitto-dev); serve is left out")
  return()
endif()
target_sources(tavix PRIVATE ${TAVIX_SERVE_DIR}/Service.cpp ${TAVIX_SERVE_DIR}/MqttChannel.cpp
  ${TAVIX_SERVE_DIR}/ServiceLog.cpp ${TAVIX_SERVE_DIR}/Recording.cpp)
target_include_directories(tavix PRIVATE ${TAVIX_SERVE_DIR} ${TAVIX_DASHBOARD_DIR})
target_include_directories(tavix SYSTEM PRIVATE ${TAVIX_MOSQUITTO_INCLUDE})
target_compile_definitions(tavix PRIVATE TAVIX_SERVE=1)
target_link_libraries(tavix PRIVATE ${TAVIX_MOSQUITTO_LIBRARY})
if(TAVIX_CLI_HDF5)
  # --record finishes its files on the service's thread, which it tells the
  # HDF5 library to keep its error stack to itself (Recording.cpp).
  target_include_directories(tavix SYSTEM PRIVATE ${HDF5_C_INCLUDE_DIRS} ${HDF5_INCLUDE_DIRS})
  target_link_libraries(tavix PRIVATE ${HDF5_C_LIBRARIES})
endif()

# ---- Tests -------------------------------------------------------------------
# The service against a real broker: mosquitto started by the test on a free
# loopback port, a subscriber in Python (Debian's python3-paho-mqtt).
if(NOT TAVIX_BUILD_TESTS)
  return()
endif()
find_program(TAVIX_MOSQUITTO_BROKER mosquitto PATHS /usr/sbin /usr/local/sbin)
if(NOT TAVIX_MOSQUITTO_BROKER OR NOT EXISTS /usr/bin/python3)
  message(STATUS "tavix serve: no mosquitto broker (Debian: mosquitto) or /usr/bin/python3; its test is left out")
  return()
endif()
add_test(NAME tavix_serve_tests
  COMMAND /usr/bin/python3 ${TAVIX_SERVE_DIR}/tests/test_serve.py $<TARGET_FILE:tavix> ${TAVIX_MOSQUITTO_BROKER})
set_tests_properties(tavix_serve_tests PROPERTIES TIMEOUT 300)

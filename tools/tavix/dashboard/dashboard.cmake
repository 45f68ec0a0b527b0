# 'tavix dashboard': a local web page that plots and drives the instrument.
# Included from tools/tavix/CMakeLists.txt after the tavix target exists.
#
# The server is Boost.Beast on Boost.Asio, header-only, from Debian's
# libboost-dev; the same headers build the native and the mingw-w64 tool.
# Without them the tool still builds and its dashboard command says that it
# is not built in.
set(TAVIX_DASHBOARD_DIR ${CMAKE_CURRENT_LIST_DIR})

# The cross build must not search the build machine's /usr/include (its C
# library headers would shadow the toolchain's), so it gets a folder that
# holds nothing but a link to the Boost headers.
find_path(TAVIX_BOOST_INCLUDE boost/beast.hpp PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT TAVIX_BOOST_INCLUDE)
  message(STATUS "tavix dashboard: Boost.Beast headers not found (Debian: libboost-dev); the dashboard is left out")
  return()
endif()
set(TAVIX_DASHBOARD_BOOST_DIR ${CMAKE_BINARY_DIR}/dashboard-boost)
file(MAKE_DIRECTORY ${TAVIX_DASHBOARD_BOOST_DIR})
if(NOT EXISTS ${TAVIX_DASHBOARD_BOOST_DIR}/boost)
  file(CREATE_LINK ${TAVIX_BOOST_INCLUDE}/boost ${TAVIX_DASHBOARD_BOOST_DIR}/boost SYMBOLIC)
endif()

# The page: every file below web/, built into the tool.
file(GLOB_RECURSE TAVIX_DASHBOARD_WEB_FILES CONFIGURE_DEPENDS RELATIVE ${TAVIX_DASHBOARD_DIR}/web
  ${TAVIX_DASHBOARD_DIR}/web/*)
list(FILTER TAVIX_DASHBOARD_WEB_FILES EXCLUDE REGEX "(^|/)(README\\.md|update-uplot\\.sh)$")
list(SORT TAVIX_DASHBOARD_WEB_FILES)
set(TAVIX_DASHBOARD_WEB_PATHS)
foreach(file ${TAVIX_DASHBOARD_WEB_FILES})
  list(APPEND TAVIX_DASHBOARD_WEB_PATHS ${TAVIX_DASHBOARD_DIR}/web/${file})
endforeach()
set(TAVIX_DASHBOARD_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/DashboardAssets.cpp)
string(REPLACE ";" "\\;" TAVIX_DASHBOARD_FILE_ARG "${TAVIX_DASHBOARD_WEB_FILES}")
add_custom_command(OUTPUT ${TAVIX_DASHBOARD_ASSETS}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${TAVIX_DASHBOARD_ASSETS} -DROOT=${TAVIX_DASHBOARD_DIR}/web
    "-DFILES=${TAVIX_DASHBOARD_FILE_ARG}" -P ${TAVIX_DASHBOARD_DIR}/embed-assets.cmake
  DEPENDS ${TAVIX_DASHBOARD_WEB_PATHS} ${TAVIX_DASHBOARD_DIR}/embed-assets.cmake
  COMMENT "Embedding the dashboard's page")

# The dashboard's parts. They use the tool's JSON and HEX reader (tavix_json,
# tavix_hex) and the core it shares with the command line (tavix_command_core:
# the field table, reports, profiles, the commands' ranges and words, the
# status and event names).
add_library(tavix_dashboard STATIC
  ${TAVIX_DASHBOARD_DIR}/Hub.cpp
  ${TAVIX_DASHBOARD_DIR}/Router.cpp
  ${TAVIX_DASHBOARD_DIR}/LinkWorker.cpp
  ${TAVIX_DASHBOARD_DIR}/FirmwareUpdate.cpp
  ${TAVIX_DASHBOARD_DIR}/SimControl.cpp
  ${TAVIX_DASHBOARD_DIR}/HttpServer.cpp
  ${TAVIX_DASHBOARD_ASSETS})
target_include_directories(tavix_dashboard PUBLIC ${TAVIX_DASHBOARD_DIR})
target_include_directories(tavix_dashboard SYSTEM PRIVATE ${TAVIX_DASHBOARD_BOOST_DIR})
target_compile_definitions(tavix_dashboard PRIVATE BOOST_ASIO_NO_DEPRECATED)
# Asio uses standalone fences, which ThreadSanitizer does not model; g++
# warns about each under -fsanitize=thread. The warning is about the
# sanitizer, not the code.
if(TAVIX_SANITIZE STREQUAL "thread")
  target_compile_options(tavix_dashboard PRIVATE -Wno-tsan)
endif()
target_link_libraries(tavix_dashboard PUBLIC TAVIXConnect tavix_hex tavix_json tavix_command_core tavix_recorder)
if(WIN32)
  target_compile_definitions(tavix_dashboard PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
  target_link_libraries(tavix_dashboard PUBLIC ws2_32 mswsock bcrypt shell32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(tavix_dashboard PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endif()
target_compile_definitions(tavix PRIVATE TAVIX_DASHBOARD=1)
target_link_libraries(tavix PRIVATE tavix_dashboard)

# ---- Tests -------------------------------------------------------------------
# Natively: the parts run against the simulator; the tool as a whole is
# tried in a browser (tests/browser, also the Windows build under Wine).
if(NOT TAVIX_BUILD_TESTS OR WIN32)
  return()
endif()
file(GLOB TAVIX_DASHBOARD_TEST_SOURCES CONFIGURE_DEPENDS ${TAVIX_DASHBOARD_DIR}/tests/*.cpp)
if(NOT TAVIX_DASHBOARD_TEST_SOURCES)
  return()
endif()
find_package(GTest REQUIRED)
# The tool itself runs beside them (tests/ChildProcess.cpp), for what the
# command line and the page must say alike.
add_executable(tavix_dashboard_tests ${TAVIX_DASHBOARD_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tests/ChildProcess.cpp)
target_include_directories(tavix_dashboard_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(tavix_dashboard_tests PRIVATE TAVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(tavix_dashboard_tests PRIVATE tavix_common)
add_dependencies(tavix_dashboard_tests tavix)
target_link_libraries(tavix_dashboard_tests PRIVATE tavix_dashboard tavixsim GTest::gtest GTest::gtest_main)
set_target_properties(tavix_dashboard_tests PROPERTIES BUILD_RPATH "\$ORIGIN")
add_test(NAME tavix_dashboard_tests COMMAND tavix_dashboard_tests)
if(TAVIX_SANITIZE)
  set_tests_properties(tavix_dashboard_tests PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/bin")
endif()

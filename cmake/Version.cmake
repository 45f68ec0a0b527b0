# The library's version header, TAVIXConnectVersion.h, in <build>/include,
# from the project's version (project(TAVIXConnect VERSION a.b.c.d) in the
# top-level CMakeLists.txt, the one place the version is written). A project
# that compiles the library's sources on its own (fuzz/) includes this file
# after setting TAVIX_ROOT; it reads the version from the same line.
if(NOT DEFINED PROJECT_VERSION_MAJOR OR NOT PROJECT_NAME STREQUAL "TAVIXConnect")
  file(STRINGS ${TAVIX_ROOT}/CMakeLists.txt _tavix_project REGEX "^project\\(TAVIXConnect VERSION ")
  string(REGEX MATCH "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?" _tavix_match "${_tavix_project}")
  set(PROJECT_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(PROJECT_VERSION_MINOR ${CMAKE_MATCH_2})
  set(PROJECT_VERSION_PATCH ${CMAKE_MATCH_3})
  set(PROJECT_VERSION_TWEAK ${CMAKE_MATCH_5})
endif()
if("${PROJECT_VERSION_TWEAK}" STREQUAL "")
  set(TAVIX_VERSION_REVISION 0)
else()
  set(TAVIX_VERSION_REVISION ${PROJECT_VERSION_TWEAK})
endif()
set(TAVIX_VERSION_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TAVIXConnectVersion.h.in
  ${TAVIX_VERSION_INCLUDE_DIR}/TAVIXConnectVersion.h @ONLY)

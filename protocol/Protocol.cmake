# The protocol's description (protocol.json) and what the build derives from
# it (generate.py): the C++ headers TAVIXProtocol.h and TAVIXProtocolTable.h
# in TAVIX_PROTOCOL_DIR, made by the target tavix_protocol. Included by the
# shared code (common/CMakeLists.txt), whose targets carry the headers to the
# library, the simulator, the tool and the tests, and by the fuzz project.
# Only the build runs Python; nothing it writes needs Python at run time.
if(NOT TAVIX_PYTHON)
  if(EXISTS /usr/bin/python3)
    set(TAVIX_PYTHON /usr/bin/python3)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(TAVIX_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()
set(TAVIX_PROTOCOL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVIX_PROTOCOL_DIR ${CMAKE_BINARY_DIR}/generated/protocol)
add_custom_command(
  OUTPUT ${TAVIX_PROTOCOL_DIR}/TAVIXProtocol.h ${TAVIX_PROTOCOL_DIR}/TAVIXProtocolTable.h
  COMMAND ${TAVIX_PYTHON} ${TAVIX_PROTOCOL_SOURCE_DIR}/generate.py ${TAVIX_PROTOCOL_SOURCE_DIR}/protocol.json
          ${TAVIX_PROTOCOL_DIR}
  DEPENDS ${TAVIX_PROTOCOL_SOURCE_DIR}/generate.py ${TAVIX_PROTOCOL_SOURCE_DIR}/protocol.json
  COMMENT "Protocol description: headers"
  VERBATIM)
add_custom_target(tavix_protocol ALL
  DEPENDS ${TAVIX_PROTOCOL_DIR}/TAVIXProtocol.h ${TAVIX_PROTOCOL_DIR}/TAVIXProtocolTable.h)

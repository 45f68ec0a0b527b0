# The protocol's description (protocol.json) and what the build derives from
# it (generate.py): the C++ headers TAVIXProtocol.h, TAVIXProtocolTable.h and
# TAVIXQueryTable.h and the library's source TAVIXDescribedApi.cpp (the
# exports the description writes; TAVIX_DESCRIBED_API) in TAVIX_PROTOCOL_DIR,
# checked against the public header, and the Wireshark dissector TAVIX_LUA_SCRIPT
# (<build>/share/wireshark/tavix.lua, from tools/wireshark/tavix.lua.in), made
# by the target tavix_protocol. Included by the shared code
# (common/CMakeLists.txt), whose targets carry the headers to the library, the
# simulator, the tool and the tests, and by the fuzz project.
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
set(TAVIX_LUA_TEMPLATE ${TAVIX_PROTOCOL_SOURCE_DIR}/../tools/wireshark/tavix.lua.in)
set(TAVIX_LUA_SCRIPT ${CMAKE_BINARY_DIR}/share/wireshark/tavix.lua CACHE INTERNAL "The dissector the build writes")
set(TAVIX_DESCRIBED_API ${TAVIX_PROTOCOL_DIR}/TAVIXDescribedApi.cpp CACHE INTERNAL "The exports the description writes")
set(TAVIX_PUBLIC_HEADER ${TAVIX_PROTOCOL_SOURCE_DIR}/../include/TAVIXConnect.h)
set(tavix_protocol_outputs ${TAVIX_PROTOCOL_DIR}/TAVIXProtocol.h ${TAVIX_PROTOCOL_DIR}/TAVIXProtocolTable.h
    ${TAVIX_PROTOCOL_DIR}/TAVIXQueryTable.h ${TAVIX_DESCRIBED_API} ${TAVIX_LUA_SCRIPT})
add_custom_command(
  OUTPUT ${tavix_protocol_outputs}
  COMMAND ${TAVIX_PYTHON} ${TAVIX_PROTOCOL_SOURCE_DIR}/generate.py ${TAVIX_PROTOCOL_SOURCE_DIR}/protocol.json
          ${TAVIX_PROTOCOL_DIR} ${TAVIX_LUA_TEMPLATE} --header ${TAVIX_PUBLIC_HEADER}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TAVIX_PROTOCOL_DIR}/tavix.lua ${TAVIX_LUA_SCRIPT}
  DEPENDS ${TAVIX_PROTOCOL_SOURCE_DIR}/generate.py ${TAVIX_PROTOCOL_SOURCE_DIR}/queries.py
          ${TAVIX_PROTOCOL_SOURCE_DIR}/../src/api/exports.py ${TAVIX_PROTOCOL_SOURCE_DIR}/protocol.json
          ${TAVIX_LUA_TEMPLATE} ${TAVIX_PUBLIC_HEADER}
  COMMENT "Protocol description: headers, described exports and dissector"
  VERBATIM)
add_custom_target(tavix_protocol ALL DEPENDS ${tavix_protocol_outputs})

# The export table, derived from the public header by exports.py: the header
# declares every exported function once, and the build writes from it
#   TAVIX_EXPORTS_TXT   <build>/generated/exports.txt ("name bytes" a line:
#                       the .def of the DLL, the ABI host's table, the
#                       export checks);
#   TAVIX_EXPORT_LIST   <build>/generated/TAVIXExportList.h (an X-macro of
#                       the same functions, for the tests' tables of calls).
# Written at configure time, so that what configures from the table (the
# status recorder of tests/status) has it, and again by the build (target
# tavix_exports) whenever the header or the script changes. Only the build
# runs Python.
if(NOT TAVIX_PYTHON)
  if(EXISTS /usr/bin/python3)
    set(TAVIX_PYTHON /usr/bin/python3)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(TAVIX_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()
set(TAVIX_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/exports.py)
set(TAVIX_EXPORTS_TXT ${CMAKE_BINARY_DIR}/generated/exports.txt)
set(TAVIX_EXPORT_LIST ${CMAKE_BINARY_DIR}/generated/TAVIXExportList.h)
set(tavix_exports_command ${TAVIX_PYTHON} ${TAVIX_EXPORTS_SCRIPT} --header ${CMAKE_SOURCE_DIR}/include/TAVIXConnect.h
    --exports ${TAVIX_EXPORTS_TXT} --list ${TAVIX_EXPORT_LIST})
execute_process(COMMAND ${tavix_exports_command} RESULT_VARIABLE tavix_exports_result ERROR_VARIABLE tavix_exports_error)
if(NOT tavix_exports_result EQUAL 0)
  message(FATAL_ERROR "The export table cannot be derived from the header:\n${tavix_exports_error}")
endif()
add_custom_command(
  OUTPUT ${TAVIX_EXPORTS_TXT} ${TAVIX_EXPORT_LIST}
  COMMAND ${tavix_exports_command}
  DEPENDS ${CMAKE_SOURCE_DIR}/include/TAVIXConnect.h ${TAVIX_EXPORTS_SCRIPT}
  COMMENT "Export table from TAVIXConnect.h"
  VERBATIM)
add_custom_target(tavix_exports ALL DEPENDS ${TAVIX_EXPORTS_TXT} ${TAVIX_EXPORT_LIST})

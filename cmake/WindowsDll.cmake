# The Windows form of TAVIXConnect: TAVIXConnect.dll with an import library,
# a version resource, and an export table from the export list that
# src/api/Exports.cmake derives from the public header, in which
# every function appears under its decorated name (name@N) and its plain
# name, at the same address (on x64, where names carry no decoration, the
# decorated name is the alias; see GenerateDef.cmake). Only functions defined in src/api/*.cpp (and in the
# generated TAVIXDescribedApi.cpp) are exported,
# so the DLL links while the families are being filled in; the table is
# regenerated whenever an api source or the export list changes.
enable_language(RC)

set(TAVIX_DEF_FILE ${CMAKE_BINARY_DIR}/TAVIXConnect.def)
file(GLOB TAVIX_API_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/api/*.cpp)

# Written once at configure time (so the first build has it) and again by the
# build whenever its inputs change.
execute_process(COMMAND ${CMAKE_COMMAND} -DEXPORTS=${TAVIX_EXPORTS_TXT} -DAPI_DIR=${CMAKE_SOURCE_DIR}/src/api
                        -DEXTRA_API=${TAVIX_DESCRIBED_API} -DOUTPUT=${TAVIX_DEF_FILE} -DPOINTER_SIZE=${CMAKE_SIZEOF_VOID_P} -P ${CMAKE_CURRENT_LIST_DIR}/GenerateDef.cmake)
add_custom_command(OUTPUT ${TAVIX_DEF_FILE}
  COMMAND ${CMAKE_COMMAND} -DEXPORTS=${TAVIX_EXPORTS_TXT} -DAPI_DIR=${CMAKE_SOURCE_DIR}/src/api
          -DEXTRA_API=${TAVIX_DESCRIBED_API} -DOUTPUT=${TAVIX_DEF_FILE} -DPOINTER_SIZE=${CMAKE_SIZEOF_VOID_P} -P ${CMAKE_CURRENT_LIST_DIR}/GenerateDef.cmake
  DEPENDS ${TAVIX_EXPORTS_TXT} ${TAVIX_API_SOURCES} ${TAVIX_DESCRIBED_API} ${CMAKE_CURRENT_LIST_DIR}/GenerateDef.cmake
  COMMENT "Export table of TAVIXConnect.dll"
  VERBATIM)
set_source_files_properties(${TAVIX_DEF_FILE} PROPERTIES GENERATED TRUE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/TAVIXConnect.rc.in ${CMAKE_BINARY_DIR}/TAVIXConnect.rc @ONLY)

target_sources(TAVIXConnect PRIVATE ${TAVIX_DEF_FILE} ${CMAKE_BINARY_DIR}/TAVIXConnect.rc)
set_target_properties(TAVIXConnect PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  OUTPUT_NAME TAVIXConnect
  LINK_DEPENDS ${TAVIX_DEF_FILE})

# cmake -DEXPORTS=exports.txt -DAPI_DIR=src/api -DOUTPUT=TAVIXConnect.def -P GenerateDef.cmake
#
# Lists each function of the export table that some src/api/*.cpp defines
# (an extern "C" definition written with TAVIX_CALL) under its decorated and
# its plain name. The file is rewritten only when its text changes, so an
# unrelated edit does not relink the DLL.
file(GLOB api_sources ${API_DIR}/*.cpp)
set(api_text "")
foreach(source IN LISTS api_sources)
  file(READ ${source} text)
  string(APPEND api_text "${text}\n")
endforeach()

file(STRINGS ${EXPORTS} lines)
set(def "LIBRARY TAVIXConnect.dll\nEXPORTS\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#" OR NOT line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  set(bytes ${CMAKE_MATCH_2})
  if(api_text MATCHES "TAVIX_CALL[ \t\r\n]+${name}[ \t\r\n]*\\(")
    string(APPEND def "    ${name}@${bytes}\n    ${name}=${name}@${bytes}\n")
  endif()
endforeach()

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL def)
  file(WRITE ${OUTPUT} "${def}")
endif()

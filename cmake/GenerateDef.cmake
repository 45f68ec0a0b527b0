# cmake -DEXPORTS=exports.txt -DAPI_DIR=src/api [-DEXTRA_API=TAVIXDescribedApi.cpp] -DOUTPUT=TAVIXConnect.def
#       [-DPOINTER_SIZE=8] -P GenerateDef.cmake
#
# Lists each function of the export table that some src/api/*.cpp (or the
# generated EXTRA_API source, once it exists) defines
# (an extern "C" definition written with TAVIX_CALL) under its decorated and
# its plain name, at the same address:
# - 32-bit (POINTER_SIZE 4, the default): the compiler's symbol is the
#   decorated name, so "name@N" and the alias "name=name@N";
# - 64-bit (POINTER_SIZE 8): one calling convention and no decoration, so the
#   symbol is the plain name: "name" and the alias "name@N=name", which lets a
#   host's table of 32-bit names work unchanged.
# The file is rewritten only when its text changes, so an unrelated edit does
# not relink the DLL.
file(GLOB api_sources ${API_DIR}/*.cpp)
if(EXTRA_API AND EXISTS ${EXTRA_API})
  list(APPEND api_sources ${EXTRA_API})
endif()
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
    if(POINTER_SIZE STREQUAL "8")
      string(APPEND def "    ${name}\n    ${name}@${bytes}=${name}\n")
    else()
      string(APPEND def "    ${name}@${bytes}\n    ${name}=${name}@${bytes}\n")
    endif()
  endif()
endforeach()

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL def)
  file(WRITE ${OUTPUT} "${def}")
endif()

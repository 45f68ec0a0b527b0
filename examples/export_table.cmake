# Turns the export table into a C array of { name, argument bytes }.
file(STRINGS ${IN} lines)
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([a-z_0-9]+) ([0-9]+)$")
    string(APPEND body "    {\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}},\n")
  endif()
endforeach()
file(WRITE ${OUT} "/* Generated from the export table (src/api/exports.py) */\nstatic const struct { const char* name; int bytes; } tavix_exports[] = {\n${body}};\n")

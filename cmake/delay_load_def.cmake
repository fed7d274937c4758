# Writes the module-definition file of a DLL from its MinGW import library: every code symbol
# (nm type T) is an export. Data exports have no code symbol and cannot be delay-loaded; they are
# left out, and a use of one fails the link.
#   cmake -DNM=nm -DIMPORT_LIBRARY=libX.a -DDLL=X.dll -DOUTPUT=X.def -P delay_load_def.cmake
execute_process(COMMAND "${NM}" --defined-only "${IMPORT_LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPORT_LIBRARY} failed (${status})")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" lines "${symbols}")
list(TRANSFORM lines REPLACE "^[0-9a-fA-F]+ T " "")
list(REMOVE_DUPLICATES lines)
if(NOT lines)
  message(FATAL_ERROR "no code symbols in ${IMPORT_LIBRARY}")
endif()
list(JOIN lines "\n  " exports)
file(WRITE "${OUTPUT}" "LIBRARY ${DLL}\nEXPORTS\n  ${exports}\n")

# kw_sources(VAR FOLDER FILE... [ELSEWHERE FILE...]): VAR becomes FOLDER/FILE for each FILE.
# Configuring fails when FOLDER holds a .cpp file that is neither listed nor named after
# ELSEWHERE (built by another target, or only on one platform), so a new file is never left out
# of the build unnoticed; a listed file that is missing fails as well.
function(kw_sources var folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ELSEWHERE")
  set(listed ${arg_UNPARSED_ARGUMENTS})
  set(base ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  file(GLOB present RELATIVE ${base} ${base}/*.cpp)
  foreach(file ${present})
    if(NOT file IN_LIST listed AND NOT file IN_LIST arg_ELSEWHERE)
      message(FATAL_ERROR "${folder}/${file} is in no source list: add it to kw_sources(${var} ...) in "
        "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  foreach(file ${listed} ${arg_ELSEWHERE})
    if(NOT EXISTS ${base}/${file})
      message(FATAL_ERROR "${folder}/${file} is listed in ${CMAKE_CURRENT_LIST_FILE} but does not exist")
    endif()
  endforeach()
  list(TRANSFORM listed PREPEND ${base}/)
  set(${var} ${listed} PARENT_SCOPE)
endfunction()

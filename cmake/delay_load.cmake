# Delay-loaded imports of the Windows executables.
#
# Windows looks for an imported DLL in the executable's own folder first unless the DLL is one of
# the system's KnownDLLs. The launcher lives in the player's game folder, where others may write,
# so a DLL put there under the name of one of these imports would run inside the launcher at its
# next start. These imports are bound at their first call instead, after the entry has restricted
# the search to System32 (platform::restrict_dll_search). Every DLL an executable imports that is
# not a KnownDLL belongs here; tests/e2e/wine_dll_search.sh plants each of them beside the exe.
set(KW_DELAY_LOADED_DLLS bcrypt crypt32 opengl32 version winmm)

# kw_delay_load(target): links `target` against delay-import libraries of KW_DELAY_LOADED_DLLS
# in place of MinGW's import libraries. They are made at build time from those import libraries:
# a .def of their code symbols, turned into a delay-import library by dlltool; their binding
# helper (__delayLoadHelper2) is MinGW's libmingwex. They are named as the import libraries are,
# in a folder searched first, so every -lNAME of the target's dependencies finds them.
function(kw_delay_load target)
  if(NOT CMAKE_NM OR NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "kw_delay_load needs nm and dlltool of the MinGW-w64 binutils (cmake/mingw-w64.cmake)")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/delay-load")
  # Made once for every target that asks.
  if(NOT TARGET kw_delay_load_libraries)
    set(libraries)
    foreach(dll IN LISTS KW_DELAY_LOADED_DLLS)
      find_library(kw_import_library_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
      set(def "${dir}/${dll}.def")
      set(library "${dir}/lib${dll}.a")
      add_custom_command(OUTPUT "${library}"
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DIMPORT_LIBRARY=${kw_import_library_${dll}} -DDLL=${dll}.dll
          -DOUTPUT=${def} -P ${CMAKE_SOURCE_DIR}/cmake/delay_load_def.cmake
        COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-delaylib ${library}
        DEPENDS "${kw_import_library_${dll}}" ${CMAKE_SOURCE_DIR}/cmake/delay_load_def.cmake
        COMMENT "Making the delay-import library of ${dll}.dll"
        VERBATIM)
      list(APPEND libraries "${library}")
    endforeach()
    add_custom_target(kw_delay_load_libraries DEPENDS ${libraries})
    set_property(GLOBAL PROPERTY kw_delay_load_libraries ${libraries})
  endif()
  get_property(libraries GLOBAL PROPERTY kw_delay_load_libraries)
  add_dependencies(${target} kw_delay_load_libraries)
  target_link_directories(${target} BEFORE PRIVATE "${dir}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${libraries})
endfunction()

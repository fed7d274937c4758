# Third-party libraries of both targets, each behind one kw:: target name.
# linux: Debian's -dev packages. windows: static libraries that scripts/build-windows-deps
# builds from Debian source packages into ${KW_CACHE_DIR}/windows (see cmake/mingw-w64.cmake).
# Dear ImGui and cpp-httplib come from Debian source packages on both targets
# (scripts/fetch-sources).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(KW_SOURCES_DIR "${KW_CACHE_DIR}/src")
set(KW_IMGUI_DIR "${KW_SOURCES_DIR}/imgui")
set(KW_HTTPLIB_DIR "${KW_SOURCES_DIR}/cpp-httplib")
if(NOT EXISTS "${KW_IMGUI_DIR}/imgui.cpp" OR NOT EXISTS "${KW_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "Dear ImGui / cpp-httplib sources missing in ${KW_SOURCES_DIR}: run scripts/fetch-sources")
endif()

# Header-only libraries from Debian packages. They are exposed through a folder of symlinks so
# that the cross build never sees the rest of the host's /usr/include.
set(kw_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${kw_host_headers}")
foreach(dir nlohmann stb readerwriterqueue)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${kw_host_headers}/${dir}" SYMBOLIC)
endforeach()
add_library(kw_headers INTERFACE)
target_include_directories(kw_headers SYSTEM INTERFACE "${kw_host_headers}")
add_library(kw::headers ALIAS kw_headers)

set(KW_DEJAVU_SANS "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
if(NOT EXISTS "${KW_DEJAVU_SANS}")
  message(FATAL_ERROR "${KW_DEJAVU_SANS} missing: run scripts/install-deps (fonts-dejavu-core)")
endif()

if(WIN32)
  set(kw_win "${KW_CACHE_DIR}/windows/prefix")
  foreach(lib libSDL2.a libSDL2main.a libcurl.a liblzma.a libsodium.a)
    if(NOT EXISTS "${kw_win}/lib/${lib}")
      message(FATAL_ERROR "Windows libraries missing in ${kw_win} (${lib}): run scripts/build-windows-deps")
    endif()
  endforeach()
  add_library(kw_sdl2 INTERFACE)
  target_include_directories(kw_sdl2 SYSTEM INTERFACE "${kw_win}/include" "${kw_win}/include/SDL2")
  # SDL2main provides WinMain, which the MinGW runtime's main (libmingw32) calls: mingw32 must
  # come before it on the link line, as sdl2-config --static-libs puts it.
  target_link_libraries(kw_sdl2 INTERFACE mingw32 "${kw_win}/lib/libSDL2main.a" "${kw_win}/lib/libSDL2.a"
    opengl32 gdi32 winmm imm32 ole32 oleaut32 version setupapi uuid shell32 user32 advapi32)
  add_library(kw_curl INTERFACE)
  target_include_directories(kw_curl SYSTEM INTERFACE "${kw_win}/include")
  target_compile_definitions(kw_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(kw_curl INTERFACE "${kw_win}/lib/libcurl.a" ws2_32 crypt32 bcrypt secur32 wldap32 normaliz iphlpapi advapi32)
  # Debian's libz-mingw-w64-dev ships libz.dll.a beside libz.a: name the archive, so that the
  # exe never imports zlib1.dll.
  find_library(KW_MINGW_ZLIB NAMES libz.a REQUIRED NO_CACHE)
  add_library(kw_zlib INTERFACE)
  target_link_libraries(kw_zlib INTERFACE "${KW_MINGW_ZLIB}")
  add_library(kw_lzma INTERFACE)
  target_include_directories(kw_lzma SYSTEM INTERFACE "${kw_win}/include")
  target_compile_definitions(kw_lzma INTERFACE LZMA_API_STATIC)
  target_link_libraries(kw_lzma INTERFACE "${kw_win}/lib/liblzma.a")
  add_library(kw_sodium INTERFACE)
  target_include_directories(kw_sodium SYSTEM INTERFACE "${kw_win}/include")
  target_compile_definitions(kw_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(kw_sodium INTERFACE "${kw_win}/lib/libsodium.a")
  add_library(kw_gl INTERFACE)
  target_link_libraries(kw_gl INTERFACE opengl32)
else()
  find_package(SDL2 REQUIRED CONFIG)
  find_package(OpenGL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(LibLZMA REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  # SHA-256 of client files (Windows has it from the system: CNG).
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(kw_crypto INTERFACE)
  target_link_libraries(kw_crypto INTERFACE OpenSSL::Crypto)
  add_library(kw::crypto ALIAS kw_crypto)
  # The system's fonts for characters the UI fonts lack (Windows: its registry of fonts).
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  add_library(kw_fontconfig INTERFACE)
  target_link_libraries(kw_fontconfig INTERFACE PkgConfig::FONTCONFIG)
  add_library(kw::fontconfig ALIAS kw_fontconfig)
  # Xlib's error handler, which the window shell sets while SDL's X11 driver runs.
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_library(kw_x11 INTERFACE)
  target_link_libraries(kw_x11 INTERFACE PkgConfig::X11)
  add_library(kw::x11 ALIAS kw_x11)
  add_library(kw_sdl2 INTERFACE)
  target_link_libraries(kw_sdl2 INTERFACE SDL2::SDL2)
  add_library(kw_curl INTERFACE)
  target_link_libraries(kw_curl INTERFACE CURL::libcurl)
  add_library(kw_zlib INTERFACE)
  target_link_libraries(kw_zlib INTERFACE ZLIB::ZLIB)
  add_library(kw_lzma INTERFACE)
  target_link_libraries(kw_lzma INTERFACE LibLZMA::LibLZMA)
  add_library(kw_sodium INTERFACE)
  target_link_libraries(kw_sodium INTERFACE PkgConfig::SODIUM)
  add_library(kw_gl INTERFACE)
  target_link_libraries(kw_gl INTERFACE OpenGL::GL)
endif()
foreach(lib sdl2 curl zlib lzma sodium gl)
  add_library(kw::${lib} ALIAS kw_${lib})
endforeach()

# Dear ImGui 1.86: the core (used headless by the view tests) and the SDL + OpenGL 3 backends.
add_library(kw_imgui STATIC
  ${KW_IMGUI_DIR}/imgui.cpp ${KW_IMGUI_DIR}/imgui_draw.cpp
  ${KW_IMGUI_DIR}/imgui_tables.cpp ${KW_IMGUI_DIR}/imgui_widgets.cpp)
target_include_directories(kw_imgui SYSTEM PUBLIC ${KW_IMGUI_DIR} ${KW_IMGUI_DIR}/backends)
# ImGui 1.86 combines its public and private flag enums, which C++20 deprecates; the source is
# Debian's, not ours to change.
target_compile_options(kw_imgui PRIVATE -Wno-deprecated-enum-enum-conversion)
target_compile_definitions(kw_imgui PUBLIC IMGUI_USER_CONFIG="${CMAKE_SOURCE_DIR}/src/main/imconfig_kw.h")
add_library(kw::imgui ALIAS kw_imgui)
add_library(kw_imgui_sdl_gl3 STATIC
  ${KW_IMGUI_DIR}/backends/imgui_impl_sdl.cpp ${KW_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_link_libraries(kw_imgui_sdl_gl3 PUBLIC kw_imgui kw_sdl2 kw_gl)
add_library(kw::imgui_sdl_gl3 ALIAS kw_imgui_sdl_gl3)

# cpp-httplib's full single header, for the in-process test server.
add_library(kw_httplib INTERFACE)
target_include_directories(kw_httplib SYSTEM INTERFACE ${KW_HTTPLIB_DIR})
add_library(kw::httplib ALIAS kw_httplib)

# GoogleTest from Debian's sources, compiled for the target being built.
if(KW_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

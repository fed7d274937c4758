# Toolchain file of the windows target: Debian's MinGW-w64 cross compiler (posix thread model),
# everything linked statically so that the .exe imports only system DLLs. Also used by
# scripts/build-windows-deps to build the third-party libraries into the cache prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kw_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kw_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kw_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${kw_mingw_triple}-windres)
# CMake cannot derive the binutils prefix from a "-posix" compiler name: name them.
find_program(CMAKE_AR ${kw_mingw_triple}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${kw_mingw_triple}-gcc-ranlib-posix REQUIRED)
find_program(CMAKE_OBJDUMP ${kw_mingw_triple}-objdump)
find_program(CMAKE_STRIP ${kw_mingw_triple}-strip)
# pkg-config of the MinGW sysroot, so that no library build picks up the host's .pc files.
find_program(PKG_CONFIG_EXECUTABLE ${kw_mingw_triple}-pkg-config)

# The Windows libraries' prefix, the same rule as the scripts: KW_CACHE_DIR when given, else
# $KW_CACHE, else $XDG_CACHE_HOME/kestrelwind, else ~/.cache/kestrelwind.
if(KW_CACHE_DIR)
  set(kw_toolchain_cache "${KW_CACHE_DIR}")
elseif(DEFINED ENV{KW_CACHE} AND NOT "$ENV{KW_CACHE}" STREQUAL "")
  set(kw_toolchain_cache "$ENV{KW_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(kw_toolchain_cache "$ENV{XDG_CACHE_HOME}/kestrelwind")
else()
  set(kw_toolchain_cache "$ENV{HOME}/.cache/kestrelwind")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${kw_mingw_triple} "${kw_toolchain_cache}/windows/prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes and winpthreads: no libgcc/libstdc++/libwinpthread DLLs beside the exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# g++-mingw-w64-x86-64-posix). Libraries: zlib from Debian's libz-mingw-w64-dev,
# everything else from scripts/build-windows-deps.sh in VARNEL_WINDOWS_DEPS.
# The runtime (libgcc, libstdc++, winpthreads) is linked statically, so the
# programs run on a bare Windows 10/11 without DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# Windows 10 and later; also what cpp-httplib requires.
set(CMAKE_SYSTEM_VERSION 10.0)

set(VARNEL_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNEL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNEL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNEL_MINGW_HOST}-windres)
set(CMAKE_AR ${VARNEL_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VARNEL_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VARNEL_WINDOWS_DEPS)
  get_filename_component(VARNEL_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
endif()
# try_compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_WINDOWS_DEPS VARNEL_WINDOWS_QT)

set(CMAKE_FIND_ROOT_PATH ${VARNEL_WINDOWS_DEPS}/prefix /usr/${VARNEL_MINGW_HOST})
# The Windows Qt of scripts/build-windows-qt.sh (preset windows-gui): its
# libraries are searched like the other Windows libraries; its moc, rcc and uic
# are Debian's Linux ones.
if(VARNEL_WINDOWS_QT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VARNEL_WINDOWS_QT})
  if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "")
    execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
                    OUTPUT_VARIABLE _varnel_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${_varnel_multiarch}/cmake CACHE PATH "")
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's MinGW zlib ships both; take libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config sees only the Windows libraries' .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VARNEL_WINDOWS_DEPS}/prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Unicode Win32 API (…W functions) and Windows 10 as the oldest target.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# -Wno-restrict: GCC 12's false alarm on std::string's operator+ at -O3
# (GCC bug 105329), which would bury every real warning of the build.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -Wno-restrict")

# Programs built here run through Wine when CMake or ctest runs them
# (gtest_discover_tests lists the tests of each test program).
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE FILEPATH "")

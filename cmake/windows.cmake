# The Windows build: one prokat.exe that needs no DLL beyond Windows' own,
# and, when cross-compiled here, its tests run under Wine.

if(MINGW)
  # libstdc++, libgcc and winpthread go into the .exe.
  add_link_options(-static)
endif()

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PROKAT_WINE wine)
  if(PROKAT_WINE)
    # The build's own Wine folder, so that a run never touches ~/.wine.
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${CMAKE_SOURCE_DIR}/cmake/wine-run)
  endif()
endif()

# Windows 7 and later; no min and max macros in the way of the standard
# library's.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

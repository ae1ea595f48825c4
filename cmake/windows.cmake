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

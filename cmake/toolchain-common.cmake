# Shared part of the three mingw-w64 toolchain files. Each toolchain file sets
# VK_TRIPLE and VK_FLAVOUR (user64, kernel64, user32) and includes this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER   ${VK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VK_TRIPLE}-g++)
set(CMAKE_RC_COMPILER  ${VK_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${VK_TRIPLE}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${VK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(VK_FLAVOUR ${VK_FLAVOUR} CACHE STRING "which of the three builds this tree is" FORCE)
# Windows programs built here run under Wine (tools/wine-run.sh picks the prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh)

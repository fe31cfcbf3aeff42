# i686 user mode: vkpanel.exe and the 32-bit device access tests.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VK_TRIPLE i686-w64-mingw32)
set(VK_FLAVOUR user32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)

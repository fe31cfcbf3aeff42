# Tests of the kernel's buses and managers (the PCI bus, the plug-and-play
# and power managers, device properties and interfaces) and of memory
# descriptors, included by this folder's CMakeLists.txt: every
# pc_*_test.cpp. The tests call the kernel's exports as a driver does; the
# test drivers testdrv_pnpbus and testdrv_pnpleaf are real driver DLLs
# built the rig's way.
file(GLOB PC_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pc_*_test.cpp)
vk_test(pc_tests SOURCES ${PC_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/host_view.cpp
  LIBS rigkrnl vk_guarded_call_rig)
vk_kernel_side(pc_tests)
foreach(driver testdrv_pnpbus testdrv_pnpleaf)
  vk_kernel_driver(${driver} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${driver}.cpp)
  add_dependencies(pc_tests ${driver}_rig)
endforeach()

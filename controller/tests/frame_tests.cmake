# Tests of the controller's frame on the rig: the PnP manager loads the
# driver for the card on the PCI bus; the tests' lower filter stands in for
# the lower drivers' answers where a test needs them.
if(VK_FLAVOUR STREQUAL "user64")
  vk_test(vkdrv_frame_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/card_on_bus.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lower_filter.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_fixture.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_start_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_start_failure_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/fdo_state_machine_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_lifecycle_test.cpp
    LIBS rigmachine rigcard rigkrnl)
  vk_kernel_side(vkdrv_frame_test KERNEL_CODE)
  # The driver is loaded from beside the test.
  add_dependencies(vkdrv_frame_test vkdrv_rig)
endif()

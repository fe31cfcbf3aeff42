# Target helpers shared by every folder of the tree.
#
#   vk_kernel_library(NAME SOURCES ...)       kernel code in a static library
#   vk_kernel_driver(NAME SOURCES ... [PROD_LIBS ...] [RIG_LIBS ...])
#   portcls                                   (kernel64) port class import library
#   vk_kernel_side(TARGET [KERNEL_CODE])      user-mode code on the kernel's headers
#   vk_kernel_side_sources(SOURCES ... [KERNEL_CODE])   the same for single sources
#   vk_pool_tags(TARGET)                      user-mode code that writes pool tags
#   vk_user_target(TARGET)                    static C/C++ runtimes for user mode
#   vk_test(NAME SOURCES ... [LIBS ...] [TIMEOUT s] [DISPLAY])
#                                             DISPLAY: the test gets an X display
#                                             of its own (tools/with-xvfb.sh)
#
# Kernel code is built twice from the same sources: in the kernel64 tree as
# the production image (NAME, NAME.sys) against the real import libraries,
# and in the user64 tree as the rig build (NAME_rig), an x64 DLL that imports
# the rig's kernel and port class instead. The rig build differs only by the
# forced-include prelude under rig/prelude that redirects the platform's
# inline-only accessors.

set(VK_DDK_INCLUDE ${CMAKE_FIND_ROOT_PATH}/include/ddk)
set(VK_RIG_PRELUDE ${CMAKE_SOURCE_DIR}/rig/prelude/rig_prelude.h)

# Pool tags are written as the platform writes them, as four-character
# constants ('corP'), to which gcc gives the platform's values: the code that
# writes them is built without the warning such constants draw.
set(VK_POOL_TAG_OPTIONS -Wno-multichar)
# The warnings of all code built on the kernel's headers, whose pragmas are
# the other compiler's.
set(VK_KERNEL_WARNINGS -Wall -Wno-unknown-pragmas ${VK_POOL_TAG_OPTIONS})

set(VK_KERNEL_CFLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -fasynchronous-unwind-tables -fno-strict-aliasing
  ${VK_KERNEL_WARNINGS} -Wno-unused-function -Wno-missing-braces -Wno-attributes)
set(VK_KERNEL_DEFS _WIN32_WINNT=0x0601 NTDDI_VERSION=0x06010000 WINVER=0x0601
  UNICODE _UNICODE)

function(vk_kernel_compile_options target rig)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/shared)
  target_include_directories(${target} SYSTEM PRIVATE ${VK_DDK_INCLUDE})
  # VK_KERNEL_CODE tells the shared headers to build on ddk.h, not windows.h.
  target_compile_definitions(${target} PRIVATE ${VK_KERNEL_DEFS} VK_KERNEL_CODE)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VK_KERNEL_CFLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-fasynchronous-unwind-tables>)
  if(rig)
    target_compile_definitions(${target} PRIVATE VK_RIG_BUILD_PRELUDE)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-include ${VK_RIG_PRELUDE}>
      $<$<COMPILE_LANGUAGE:C>:-include ${VK_RIG_PRELUDE}>)
  else()
    # The kernel stack has no red zone and is small.
    target_compile_options(${target} PRIVATE -mno-red-zone -Wframe-larger-than=2048)
  endif()
endfunction()

function(vk_kernel_library name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  if(VK_FLAVOUR STREQUAL "kernel64")
    add_library(${name} STATIC ${A_SOURCES})
    vk_kernel_compile_options(${name} FALSE)
  elseif(VK_FLAVOUR STREQUAL "user64")
    add_library(${name}_rig STATIC ${A_SOURCES})
    vk_kernel_compile_options(${name}_rig TRUE)
  endif()
endfunction()

# The production link of a kernel driver: a native image entered at
# DriverEntry, relocatable (a .reloc section and the dynamic-base flag, since
# the kernel loads it wherever it likes), no C runtime and no start files,
# imports only from the libraries named here and in PROD_LIBS. There is no
# runtime to apply pseudo-relocations, so every data import must be declared
# as one (the kernel headers do): automatic imports are refused at link time.
# libgcc comes last for the few helpers the compiler may call (the stack
# probe of frames larger than a page); it needs nothing else.
set(VK_KERNEL_LINK_OPTIONS
  -nostdlib -nostartfiles
  -Wl,--subsystem,native -Wl,--entry,DriverEntry
  -Wl,--image-base,0x140000000 -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--enable-reloc-section
  -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
  -Wl,--exclude-all-symbols
  -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000
  -Wl,--no-insert-timestamp)

function(vk_kernel_driver name)
  cmake_parse_arguments(A "" "" "SOURCES;PROD_LIBS;RIG_LIBS" ${ARGN})
  if(VK_FLAVOUR STREQUAL "kernel64")
    add_executable(${name} ${A_SOURCES})
    vk_kernel_compile_options(${name} FALSE)
    set_target_properties(${name} PROPERTIES SUFFIX ".sys")
    target_link_options(${name} PRIVATE ${VK_KERNEL_LINK_OPTIONS})
    target_link_libraries(${name} PRIVATE ${A_PROD_LIBS} ntoskrnl hal gcc)
  elseif(VK_FLAVOUR STREQUAL "user64")
    add_library(${name}_rig SHARED ${A_SOURCES} ${CMAKE_SOURCE_DIR}/rig/prelude/driver.def)
    vk_kernel_compile_options(${name}_rig TRUE)
    set_target_properties(${name}_rig PROPERTIES OUTPUT_NAME ${name} PREFIX "")
    target_link_options(${name}_rig PRIVATE -static-libgcc)
    target_link_libraries(${name}_rig PRIVATE ${A_RIG_LIBS} rigkrnl)
  endif()
endfunction()

if(VK_FLAVOUR STREQUAL "kernel64")
  # Every target of this tree is a kernel image: none of the Win32 libraries
  # that CMake adds to each link by default may satisfy a missing kernel
  # symbol behind the linker's back.
  set(CMAKE_C_STANDARD_LIBRARIES "")
  set(CMAKE_CXX_STANDARD_LIBRARIES "")

  # The port class import library, made from cmake/portcls.def.
  set(VK_PORTCLS_IMPLIB ${CMAKE_BINARY_DIR}/lib/libportcls.a)
  add_custom_command(OUTPUT ${VK_PORTCLS_IMPLIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${VK_TRIPLE}-dlltool -d ${CMAKE_SOURCE_DIR}/cmake/portcls.def -l ${VK_PORTCLS_IMPLIB}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/portcls.def
    COMMENT "Import library of portcls.sys")
  add_custom_target(portcls_implib DEPENDS ${VK_PORTCLS_IMPLIB})
  add_library(portcls STATIC IMPORTED GLOBAL)
  set_target_properties(portcls PROPERTIES IMPORTED_LOCATION ${VK_PORTCLS_IMPLIB})
  add_dependencies(portcls portcls_implib)
endif()

# User-mode code of the rig built on the kernel's headers: the rig's kernel,
# and the tests and their fixtures that call the kernel's exports as a driver
# does. KERNEL_CODE: the shared headers build on ddk.h too, as in a driver.
function(vk_kernel_side target)
  cmake_parse_arguments(A "KERNEL_CODE" "" "" ${ARGN})
  target_include_directories(${target} SYSTEM PRIVATE ${VK_DDK_INCLUDE})
  target_compile_definitions(${target} PRIVATE ${VK_KERNEL_DEFS} $<$<BOOL:${A_KERNEL_CODE}>:VK_KERNEL_CODE>)
  target_compile_options(${target} PRIVATE ${VK_KERNEL_WARNINGS} -fno-strict-aliasing)
endfunction()

# The same for single sources of a program whose other sources see only the
# user-mode headers (the machine's side of a test in the test's program).
function(vk_kernel_side_sources)
  cmake_parse_arguments(A "KERNEL_CODE" "" "SOURCES" ${ARGN})
  set(defs ${VK_KERNEL_DEFS})
  if(A_KERNEL_CODE)
    list(APPEND defs VK_KERNEL_CODE)
  endif()
  set_source_files_properties(${A_SOURCES} PROPERTIES
    COMPILE_DEFINITIONS "${defs}"
    COMPILE_OPTIONS "${VK_KERNEL_WARNINGS};-fno-strict-aliasing;-isystem;${VK_DDK_INCLUDE}")
endfunction()

function(vk_pool_tags target)
  target_compile_options(${target} PRIVATE ${VK_POOL_TAG_OPTIONS})
endfunction()

function(vk_user_target target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/shared)
endfunction()

macro(vk_add_googletest)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

function(vk_test name)
  cmake_parse_arguments(A "DISPLAY;REALTIME" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vk_user_target(${name})
  # vk_test_support (tests/support) brings main with the tests' watchdog.
  target_link_libraries(${name} PRIVATE ${A_LIBS} vk_test_support GTest::gtest)
  if(A_DISPLAY)
    # Windows on a display of the test's own, so that what it draws and the
    # input it sends meet no other program's windows.
    add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tools/with-xvfb.sh
      ${CMAKE_SOURCE_DIR}/tools/wine-run.sh $<TARGET_FILE:${name}>)
  elseif(A_REALTIME)
    # Live streaming: with the real-time scheduling the machine allows.
    add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tools/realtime.sh
      ${CMAKE_SOURCE_DIR}/tools/wine-run.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# Builds a PE32+ EFI application for x86-64 with clang++ and lld-link,
# whatever compiler the rest of the project uses for the host.
find_program(EFI_CXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows
    -std=c++20
    -ffreestanding        # no hosted library; main is an ordinary function
    -fno-exceptions
    -fno-rtti
    -fno-stack-protector  # no __security_cookie to call
    -mno-stack-arg-probe  # no __chkstk to call
    -mno-red-zone         # firmware interrupts may run on our stack
    -fno-asynchronous-unwind-tables
    -Os
    -Wall -Wextra -Werror)

set(EFI_LINK_FLAGS
    /subsystem:efi_application
    /entry:EfiMain
    /nodefaultlib
    /dynamicbase          # keep base relocations: the firmware picks the address
    /opt:ref /opt:icf
    /debug:none)

function(add_efi_image NAME)
  cmake_parse_arguments(IMAGE "" "" "SOURCES;INCLUDE_DIRS" ${ARGN})
  set(OBJECTS "")
  set(INCLUDES "")
  foreach(DIR IN LISTS IMAGE_INCLUDE_DIRS)
    list(APPEND INCLUDES -I${DIR})
  endforeach()
  foreach(SOURCE IN LISTS IMAGE_SOURCES)
    get_filename_component(SOURCE_PATH ${SOURCE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    file(RELATIVE_PATH RELATIVE ${CMAKE_SOURCE_DIR} ${SOURCE_PATH})
    set(OBJECT ${CMAKE_BINARY_DIR}/efi/${RELATIVE}.obj)
    get_filename_component(OBJECT_DIR ${OBJECT} DIRECTORY)
    file(MAKE_DIRECTORY ${OBJECT_DIR})
    add_custom_command(
      OUTPUT ${OBJECT}
      COMMAND ${EFI_CXX} ${EFI_CXX_FLAGS} ${INCLUDES} -MD -MF ${OBJECT}.d -c ${SOURCE_PATH} -o ${OBJECT}
      DEPENDS ${SOURCE_PATH}
      DEPFILE ${OBJECT}.d
      COMMENT "Compiling ${RELATIVE} for the EFI image"
      VERBATIM)
    list(APPEND OBJECTS ${OBJECT})
  endforeach()

  set(IMAGE ${CMAKE_BINARY_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${IMAGE}
    COMMAND ${EFI_LINK} ${EFI_LINK_FLAGS} /out:${IMAGE} ${OBJECTS}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${IMAGE} -P ${CMAKE_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${OBJECTS}
    COMMENT "Linking ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_image ALL DEPENDS ${IMAGE})
  set_property(GLOBAL PROPERTY EFI_IMAGE_${NAME} ${IMAGE})
endfunction()

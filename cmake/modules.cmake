# Every image module is compiled twice from the same sources: once freestanding for the
# image, once for the host with the sanitizers, so the unit tests run the very code the
# image carries against fakes of the processor and firmware.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(BOOT_IMAGE_COMMON_FLAGS
    -ffreestanding -nostdinc -isystem ${BOOT_COMPILER_INCLUDE}
    -fno-asynchronous-unwind-tables -fno-stack-protector -fcf-protection=none
    -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden
    -fno-tree-loop-distribute-patterns -O2 -g
    -Wall -Wextra -Werror)
set(BOOT_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(BOOT_HOST_FLAGS -g -O1 -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Werror)

add_library(boot_image_flags INTERFACE)
target_compile_options(boot_image_flags INTERFACE
    ${BOOT_IMAGE_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
target_compile_definitions(boot_image_flags INTERFACE BOOT_IMAGE=1)
target_include_directories(boot_image_flags INTERFACE ${PROJECT_SOURCE_DIR})

add_library(boot_host_flags INTERFACE)
target_compile_options(boot_host_flags INTERFACE ${BOOT_HOST_FLAGS})
target_link_options(boot_host_flags INTERFACE -fsanitize=address,undefined)
target_include_directories(boot_host_flags INTERFACE ${PROJECT_SOURCE_DIR})

set_property(GLOBAL PROPERTY BOOT_IMAGE_OBJECT_LIBS "")

# boot_module(NAME SOURCES <shared sources> IMAGE_SOURCES <image-only, e.g. .S>
#             HOST_SOURCES <host-only> DEPENDS <other modules>)
# Creates NAME_image (object library, freestanding) and NAME_host (static library).
function(boot_module name)
    cmake_parse_arguments(M "" "" "SOURCES;IMAGE_SOURCES;HOST_SOURCES;DEPENDS" ${ARGN})
    add_library(${name}_image OBJECT ${M_SOURCES} ${M_IMAGE_SOURCES})
    target_link_libraries(${name}_image PRIVATE boot_image_flags)
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_OBJECT_LIBS ${name}_image)
    if(M_SOURCES OR M_HOST_SOURCES)
        add_library(${name}_host STATIC ${M_SOURCES} ${M_HOST_SOURCES})
        target_link_libraries(${name}_host PUBLIC boot_host_flags)
        foreach(dep ${M_DEPENDS})
            target_link_libraries(${name}_host PUBLIC ${dep}_host)
        endforeach()
    endif()
endfunction()

# Links all image objects into one relocatable object and runs the checks that fail the
# build: no SSE register anywhere, no absolute data relocation, no .init_array. Also
# compiles every header on its own.
function(boot_finish_image_objects)
    get_property(libs GLOBAL PROPERTY BOOT_IMAGE_OBJECT_LIBS)
    set(objects "")
    foreach(lib ${libs})
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(out ${CMAKE_BINARY_DIR}/image/image_objects.o)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/image
        COMMAND ${CMAKE_LINKER} -r -o ${out} ${objects}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_image_objects.sh ${out}
        DEPENDS ${libs} ${objects} ${PROJECT_SOURCE_DIR}/scripts/check_image_objects.sh
        COMMAND_EXPAND_LISTS VERBATIM
        COMMENT "Linking and checking image objects")
    add_custom_target(image_objects ALL DEPENDS ${out})
    add_test(NAME build_checks_image_objects
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_image_objects.sh ${out})

    file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/arch/*.h ${PROJECT_SOURCE_DIR}/runtime/*.h
         ${PROJECT_SOURCE_DIR}/unpack/*.h ${PROJECT_SOURCE_DIR}/image/*.h
         ${PROJECT_SOURCE_DIR}/paging/*.h ${PROJECT_SOURCE_DIR}/placement/*.h
         ${PROJECT_SOURCE_DIR}/guest/*.h ${PROJECT_SOURCE_DIR}/efi/*.h
         ${PROJECT_SOURCE_DIR}/bios_setup/*.h)
    # mkimage is a host tool; its headers use the C++ library.
    list(FILTER headers EXCLUDE REGEX "^image/mkimage/")
    set(stubs "")
    foreach(h ${headers})
        string(MAKE_C_IDENTIFIER ${h} id)
        set(stub ${CMAKE_BINARY_DIR}/header_check/${id}.cpp)
        file(CONFIGURE OUTPUT ${stub} CONTENT "#include \"${h}\"\n")
        list(APPEND stubs ${stub})
    endforeach()
    add_library(header_check OBJECT ${stubs})
    target_link_libraries(header_check PRIVATE boot_image_flags)
endfunction()

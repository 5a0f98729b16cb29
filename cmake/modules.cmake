# Every image module is compiled twice from the same sources: once freestanding for the
# image, once for the host with the sanitizers, so the unit tests run the very code the
# image carries against fakes of the processor and firmware.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(BOOT_IMAGE_COMMON_FLAGS
    -ffreestanding -nostdinc -isystem ${BOOT_COMPILER_INCLUDE}
    -fno-asynchronous-unwind-tables -fno-stack-protector -fcf-protection=none
    -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden
    -fno-tree-loop-distribute-patterns -fshort-wchar -O2 -g
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror)
set(BOOT_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
# The real-mode part: 16-bit code (32-bit operands) linked at 0, the image's freestanding
# rules, optimised for size to fit its code area (arguments in registers: the assembly
# routines C++ calls take theirs in EAX, EDX, ECX). Arrays keep their natural alignment and
# switches become compare chains: the 32-byte array alignment and the jump tables were
# padding and tables in areas with no room to spare.
set(BOOT_REALMODE_FLAGS
    -m16 -march=i386 -mregparm=3 -fomit-frame-pointer -mpreferred-stack-boundary=2 -mgeneral-regs-only
    -ffreestanding -nostdinc -isystem ${BOOT_COMPILER_INCLUDE} -fno-pie -fno-pic
    -fno-asynchronous-unwind-tables -fno-stack-protector -fcf-protection=none
    -fvisibility=hidden -fno-tree-loop-distribute-patterns -Os -malign-data=abi -fno-jump-tables -g
    -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
# -fshort-wchar in both builds: wchar_t is the UTF-16 code unit (char16 in arch/compiler.h),
# so the printf format check verifies "%ls" arguments and L"" literals are UTF-16. The host
# code under test passes no wide string to the C library, whose wchar_t is 32 bits.
set(BOOT_HOST_FLAGS -g -O1 -fno-omit-frame-pointer -fshort-wchar
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Werror)

add_library(boot_image_flags INTERFACE)
# A module marked cold (BOOT_IMAGE_COLD) runs a bounded number of times per boot, not per
# byte of the kernel: optimised for size, it kept the unpacking figures and made the image
# about 16 KB smaller.
target_compile_options(boot_image_flags INTERFACE
    ${BOOT_IMAGE_COMMON_FLAGS}
    $<$<BOOL:$<TARGET_PROPERTY:BOOT_IMAGE_COLD>>:-Os>
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
target_compile_definitions(boot_image_flags INTERFACE BOOT_IMAGE=1)
target_include_directories(boot_image_flags INTERFACE ${PROJECT_SOURCE_DIR})

add_library(boot_host_flags INTERFACE)
# The host's assembly (the TDCALL entry points, test harnesses) asks for no executable
# stack, as the image's does.
target_compile_options(boot_host_flags INTERFACE ${BOOT_HOST_FLAGS} $<$<COMPILE_LANGUAGE:ASM>:-Wa,--noexecstack>)
target_link_options(boot_host_flags INTERFACE -fsanitize=address,undefined)
target_include_directories(boot_host_flags INTERFACE ${PROJECT_SOURCE_DIR})

set_property(GLOBAL PROPERTY BOOT_IMAGE_OBJECT_LIBS "")

# boot_object_libs(PROPERTY LIBS_VAR OBJECTS_VAR): the object libraries a global property
# collects, and their objects as generator expressions for a custom link command.
function(boot_object_libs property libs_var objects_var)
    get_property(libs GLOBAL PROPERTY ${property})
    set(objects "")
    foreach(lib ${libs})
        list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(${libs_var} ${libs} PARENT_SCOPE)
    set(${objects_var} ${objects} PARENT_SCOPE)
endfunction()

# boot_module(NAME [COLD] SOURCES <shared sources> IMAGE_SOURCES <image-only, e.g. .S>
#             HOST_SOURCES <host-only> DEPENDS <folders whose headers it includes>)
# Creates NAME_image (object library, freestanding) and, when there are shared or host
# sources, NAME_host (static library). DEPENDS names folders as paths (runtime, efi/lib);
# the host library links each one that has a host library, and build_checks_include_graph
# holds the folder's includes to exactly this list.
function(boot_module name)
    cmake_parse_arguments(M "COLD" "" "SOURCES;IMAGE_SOURCES;HOST_SOURCES;DEPENDS" ${ARGN})
    add_library(${name}_image OBJECT ${M_SOURCES} ${M_IMAGE_SOURCES})
    target_link_libraries(${name}_image PRIVATE boot_image_flags)
    set_target_properties(${name}_image PROPERTIES BOOT_IMAGE_COLD ${M_COLD})
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_OBJECT_LIBS ${name}_image)
    if(M_SOURCES OR M_HOST_SOURCES)
        add_library(${name}_host STATIC ${M_SOURCES} ${M_HOST_SOURCES})
        target_link_libraries(${name}_host PUBLIC boot_host_flags)
    endif()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    boot_declare_folder(${folder} ${name} ${M_DEPENDS})
endfunction()

# boot_subsystem([COLD] DEPENDS <folders>): the usual subsystem folder, named after its path
# (efi/lib makes efi_lib_image and efi_lib_host). Every .cpp is built for the image and
# the host; sources ending in _image.cpp and every .S only for the image.
function(boot_subsystem)
    cmake_parse_arguments(S "COLD" "" "DEPENDS" ${ARGN})
    set(cold "")
    if(S_COLD)
        set(cold COLD)
    endif()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" name ${folder})
    file(GLOB shared_sources CONFIGURE_DEPENDS *.cpp)
    list(FILTER shared_sources EXCLUDE REGEX "_image\\.cpp$")
    file(GLOB image_sources CONFIGURE_DEPENDS *_image.cpp *.S)
    boot_module(${name} ${cold} SOURCES ${shared_sources} IMAGE_SOURCES ${image_sources} DEPENDS ${S_DEPENDS})
endfunction()

# boot_declare_folder(FOLDER NAME DEPENDS...): records a folder of image or tool code and
# the folders it may include from, for the host links and the include-graph check.
function(boot_declare_folder folder name)
    string(JOIN " " deps ${ARGN})
    set_property(GLOBAL APPEND PROPERTY BOOT_FOLDERS "${folder}=${name}=${deps}")
endfunction()

# boot_linker_script(SOURCE OUTPUT [FLAGS...]): the C preprocessor over a linker script,
# so that it takes its numbers from the layout headers (their assembly side).
function(boot_linker_script source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_C_COMPILER} -E -P -undef -D__ASSEMBLER__ -x c -I${PROJECT_SOURCE_DIR} ${ARGN}
                -MD -MF ${output}.d -MT ${output} ${source} -o ${output}
        DEPENDS ${source}
        DEPFILE ${output}.d
        VERBATIM
        COMMENT "Preprocessing ${source}")
endfunction()

# Links all image objects into one relocatable object and runs the checks that fail the
# build: no SSE register anywhere, no absolute data relocation, no .init_array. Also
# compiles every header on its own.
function(boot_finish_image_objects)
    # Host libraries link the host libraries of the folders they depend on; the check holds
    # every folder's includes to its declared list and forbids cycles between folders.
    get_property(folders GLOBAL PROPERTY BOOT_FOLDERS)
    set(graph "")
    foreach(entry ${folders})
        string(REPLACE "=" ";" parts "${entry}")
        list(GET parts 0 folder)
        list(GET parts 1 name)
        set(deps "")
        list(LENGTH parts count)
        if(count GREATER 2)
            list(GET parts 2 deps)
            string(REPLACE " " ";" deps "${deps}")
        endif()
        set(host ${name}_host)
        if(name STREQUAL "mkimage")
            set(host mkimage_lib)
        endif()
        foreach(dep ${deps})
            string(REPLACE "/" "_" dep_name ${dep})
            if(TARGET ${host} AND TARGET ${dep_name}_host)
                target_link_libraries(${host} PUBLIC ${dep_name}_host)
            endif()
        endforeach()
        string(JOIN " " deps_text ${deps})
        string(APPEND graph "${folder}: ${deps_text}\n")
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/folder_dependencies.txt "${graph}")
    add_test(NAME build_checks_include_graph
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/check_include_graph.py
                     ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/folder_dependencies.txt)

    boot_object_libs(BOOT_IMAGE_OBJECT_LIBS libs objects)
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
    # Each header alone from C++; a header that names __ASSEMBLER__ promises to be safe
    # from a .S file too, so it is also included alone from assembly.
    set(stubs "")
    foreach(h ${headers})
        string(MAKE_C_IDENTIFIER ${h} id)
        set(stub ${CMAKE_BINARY_DIR}/header_check/${id}.cpp)
        file(CONFIGURE OUTPUT ${stub} CONTENT "#include \"${h}\"\n")
        list(APPEND stubs ${stub})
        file(READ ${PROJECT_SOURCE_DIR}/${h} text)
        if(text MATCHES "__ASSEMBLER__")
            set(stub ${CMAKE_BINARY_DIR}/header_check/${id}_asm.S)
            file(CONFIGURE OUTPUT ${stub} CONTENT "#include \"${h}\"\n")
            list(APPEND stubs ${stub})
        endif()
    endforeach()
    add_library(header_check OBJECT ${stubs})
    target_link_libraries(header_check PRIVATE boot_image_flags)
endfunction()

# The zstd source is fetched (never committed) into the build tree at configure time.
set(BOOT_ZSTD_DIR ${CMAKE_BINARY_DIR}/_deps/zstd)
if(NOT EXISTS ${BOOT_ZSTD_DIR}/lib/zstd.h)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch_zstd.sh ${BOOT_ZSTD_DIR}
                    RESULT_VARIABLE fetch_result)
    if(NOT fetch_result EQUAL 0)
        message(FATAL_ERROR "zstd source could not be fetched (scripts/fetch_zstd.sh)")
    endif()
endif()

# The fetched tree stays pristine; the project builds a copy whose zstd_deps.h is its own.
set(BOOT_ZSTD_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/unpack/zstd_support)
set(BOOT_ZSTD_LIB_DIR ${CMAKE_BINARY_DIR}/_deps/zstd-boot/lib)
file(COPY ${BOOT_ZSTD_DIR}/lib/ DESTINATION ${BOOT_ZSTD_LIB_DIR}
     PATTERN zstd_deps.h EXCLUDE)
configure_file(${BOOT_ZSTD_SUPPORT_DIR}/zstd_deps.h ${BOOT_ZSTD_LIB_DIR}/common/zstd_deps.h COPYONLY)

# Decompression side only: no compressor, dictionary builder, legacy formats, threads or
# tracing.
set(BOOT_ZSTD_SOURCES)
foreach(name common/debug.c common/entropy_common.c common/error_private.c
             common/fse_decompress.c common/xxhash.c common/zstd_common.c
             decompress/huf_decompress.c decompress/zstd_ddict.c
             decompress/zstd_decompress.c decompress/zstd_decompress_block.c)
    list(APPEND BOOT_ZSTD_SOURCES ${BOOT_ZSTD_LIB_DIR}/${name})
endforeach()

# No assembly and no SIMD intrinsics: SSE is off while the image runs. XXH_NO_STDLIB keeps
# xxhash away from malloc. Measured on compiled code (the benchmark's code-heavy kernel):
# - the prefetching sequence decoder alone: a kernel's matches reach far back into output
#   that has left the caches, and the other decoder waits on each of those loads (up to
#   28% faster there, a few percent slower on easily compressed data; the library would
#   pick it only for blocks more than 16 MiB into the output);
# - the single-symbol Huffman decoder alone: no measurable loss, 17 KiB less code;
# - the run-time BMI2 variants behind the library's CPUID check: a few percent faster with
#   BMI2, for about 20 KiB of code; BMI2 works on general registers.
set(BOOT_ZSTD_DEFINITIONS
    ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DYNAMIC_BMI2=1
    ZSTD_NO_INTRINSICS XXH_NO_STDLIB
    ZSTD_FORCE_DECOMPRESS_SEQUENCES_LONG HUF_FORCE_DECOMPRESS_X1)
# In the image the library's interface is hidden like everything else (-fvisibility=hidden).
set(BOOT_ZSTD_IMAGE_VISIBILITY ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE=)

# For the image: the image's C flags and the project's limits.h and string.h.
add_library(zstd_image OBJECT ${BOOT_ZSTD_SOURCES})
target_link_libraries(zstd_image PRIVATE boot_image_flags)
target_compile_definitions(zstd_image PRIVATE ${BOOT_ZSTD_DEFINITIONS} ${BOOT_ZSTD_IMAGE_VISIBILITY})
target_include_directories(zstd_image BEFORE PRIVATE ${BOOT_ZSTD_SUPPORT_DIR})
set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_OBJECT_LIBS zstd_image)

# For the unit tests: the same sources with the host flags and the C library's headers.
add_library(zstd_host STATIC ${BOOT_ZSTD_SOURCES})
target_link_libraries(zstd_host PUBLIC boot_host_flags)
target_compile_definitions(zstd_host PRIVATE ${BOOT_ZSTD_DEFINITIONS})

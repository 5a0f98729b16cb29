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
             decompress/huf_decompress.c decompress/huf_decompress_amd64.S decompress/zstd_ddict.c
             decompress/zstd_decompress.c decompress/zstd_decompress_block.c)
    list(APPEND BOOT_ZSTD_SOURCES ${BOOT_ZSTD_LIB_DIR}/${name})
endforeach()

# No vector registers: SSE is off while the image runs, so no SIMD intrinsics, and the
# library's assembly is only its Huffman loops on general registers (BMI2, run only where
# CPUID offers it). XXH_NO_STDLIB keeps xxhash away from malloc.
#
# Chosen by measurement: the same-work ratios of bench_unpack --rounds=25 (median of the
# rounds; 3 runs each, interleaved with libzstd 1.5.4 + glibc memmove as the benchmark does)
# and the bytes of zstd in the image (text and data after the link's garbage collection),
# on an AMD EPYC (15 cores, load 15-35 from other builds):
#
#   variant                                                  large      code       zstd bytes
#   prefetching sequences only, X1 Huffman only, C loops,     0.92-0.96  0.81-0.84  62,140
#     BMI2 twin, -O2 (before)
#   the library's choice of both (sequences, Huffman),        0.96-0.99  0.92-0.93  108,012
#     C loops, BMI2 twin
#   the same, no BMI2 twin                                    0.97-0.99  0.86-0.87  66,780
#   the library's choice of both, assembly Huffman loops,     0.97-1.00  0.91-0.94  110,579
#     BMI2 twin
#   the same at -O3                                           1.00-1.01  0.91-0.93  114,867
#   prefetching sequences only, library's Huffman choice,     0.95-0.96  0.82-0.84  93,555
#     assembly loops, BMI2 twin
#   library's choice, assembly loops, BMI2 twin but not in    0.98       0.89-0.90  92,371
#     the sequence decoders
#   the same with X1 Huffman only                             0.98-1.00  0.88-0.90  63,475
#   library's sequence choice, X1 Huffman only, assembly      0.95-0.98  0.90-0.92  81,619
#     loops, BMI2 twin everywhere
#   the same, plain sequences only (no prefetching decoder)   0.97-1.02  0.89-0.94  63,507
#   library's sequence choice, X1 only, assembly loops,       0.97-1.03  0.91-1.01  77,619
#     BMI2 twin, -Os for the frame and table set-up
#   the same with xxhash at -O3                               0.99-1.01  0.90-0.94  78,067
#   the same with the sequence decoders at -O3 too            0.96-1.01  0.91-0.93  79,475
#   xxhash at -O3, no BMI2 twin in the table set-up (chosen)  0.99-1.01  0.90-0.93  75,251
#
# So: the library picks the prefetching decoder per block (far matches once the history
# passes 16 MiB), which held up on compiled code here, where forcing it cost 10%; the
# double-symbol Huffman decoder bought nothing measurable for 17 KB; the BMI2 twin pays
# about 3% on code in the sequence decoders; frame and table set-up run a few hundred times
# per payload and lose nothing at -Os or without their BMI2 twin; the content checksum
# runs over every byte.
set(BOOT_ZSTD_DEFINITIONS
    ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 ZSTD_NO_INTRINSICS XXH_NO_STDLIB HUF_FORCE_DECOMPRESS_X1)
# (zstd_decompress.c only asks the CPU; the others decode with what it found.)
foreach(name decompress/huf_decompress.c decompress/huf_decompress_amd64.S
             decompress/zstd_decompress.c decompress/zstd_decompress_block.c)
    set_source_files_properties(${BOOT_ZSTD_LIB_DIR}/${name} PROPERTIES COMPILE_DEFINITIONS DYNAMIC_BMI2=1)
endforeach()
foreach(name common/debug.c common/entropy_common.c common/error_private.c common/fse_decompress.c
             common/xxhash.c common/zstd_common.c decompress/zstd_ddict.c)
    set_source_files_properties(${BOOT_ZSTD_LIB_DIR}/${name} PROPERTIES COMPILE_DEFINITIONS DYNAMIC_BMI2=0)
endforeach()
foreach(name common/debug.c common/entropy_common.c common/error_private.c common/fse_decompress.c
             common/zstd_common.c decompress/zstd_ddict.c decompress/zstd_decompress.c)
    set_source_files_properties(${BOOT_ZSTD_LIB_DIR}/${name} PROPERTIES COMPILE_OPTIONS -Os)
endforeach()
set_source_files_properties(${BOOT_ZSTD_LIB_DIR}/common/xxhash.c PROPERTIES COMPILE_OPTIONS -O3)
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

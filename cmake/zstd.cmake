# The zstd source is fetched (never committed) into the build tree at configure time.
set(BOOT_ZSTD_DIR ${CMAKE_BINARY_DIR}/_deps/zstd)
if(NOT EXISTS ${BOOT_ZSTD_DIR}/lib/zstd.h)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch_zstd.sh ${BOOT_ZSTD_DIR}
                    RESULT_VARIABLE fetch_result)
    if(NOT fetch_result EQUAL 0)
        message(FATAL_ERROR "zstd source could not be fetched (scripts/fetch_zstd.sh)")
    endif()
endif()

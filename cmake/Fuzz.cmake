# libFuzzer targets (clang only): -DMIRELANE_FUZZ=ON, normally together with
# -DMIRELANE_SANITIZE=address,undefined. Every target is instrumented for coverage; the fuzz
# programs tests/fuzz/*_fuzz.cpp link libFuzzer's driver. tools/fuzz.sh builds and runs them.
option(MIRELANE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(MIRELANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzz targets need clang (CC=clang CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Inputs per target in the test run, on top of its seeds: the offline entry points take far
# longer per input than the state and import targets.
set(MIRELANE_FUZZ_RUNS_DEFAULT 2000 CACHE STRING "Inputs per fuzz target in the test run")
set(MIRELANE_FUZZ_RUNS_set_state_information_fuzz 20000)
set(MIRELANE_FUZZ_RUNS_import_audio_file_fuzz 1500)
set(MIRELANE_FUZZ_RUNS_restore_job_fuzz 150)
set(MIRELANE_FUZZ_RUNS_mic_model_fuzz 400)
set(MIRELANE_FUZZ_RUNS_take_renders_fuzz 60)
set(MIRELANE_FUZZ_RUNS_finish_chain_fuzz 120)
# Scales every count above (tools/fuzz.sh sets it for long runs).
set(MIRELANE_FUZZ_RUNS_SCALE 1 CACHE STRING "Factor on the inputs per fuzz target")

# mirelane_add_fuzz_targets(): one program per tests/fuzz/<name>_fuzz.cpp, and a bounded run of
# each as a test. The seeds are written by the target itself into build/fuzz/<name>/seeds.
function(mirelane_add_fuzz_targets)
    if(NOT MIRELANE_FUZZ)
        return()
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp")
    # libFuzzer brings the C++ library in ahead of the shared sanitizer runtime, which must be the
    # first library a program loads: it is preloaded.
    set(_preload)
    if(MIRELANE_ASAN_RUNTIME)
        set(_preload "LD_PRELOAD=${MIRELANE_ASAN_RUNTIME}")
    endif()
    foreach(_src ${_sources})
        get_filename_component(_name "${_src}" NAME_WE)
        add_executable(${_name} "${_src}")
        target_link_libraries(${_name} PRIVATE mirelane_plugin_test_support)
        target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
        target_include_directories(${_name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests/fuzz")
        target_compile_definitions(${_name} PRIVATE
            MIRELANE_TEST_MODELS_DIR="${MIRELANE_TEST_MODELS_DIR}"
            MIRELANE_TEST_AUDIO_DIR="${MIRELANE_TEST_AUDIO_DIR}")
        add_dependencies(${_name} mirelane_test_models mirelane_test_audio mirelane_decoders)
        if(DEFINED MIRELANE_FUZZ_RUNS_${_name})
            set(_runs ${MIRELANE_FUZZ_RUNS_${_name}})
        else()
            set(_runs ${MIRELANE_FUZZ_RUNS_DEFAULT})
        endif()
        math(EXPR _runs "${_runs} * ${MIRELANE_FUZZ_RUNS_SCALE}")
        set(_corpus "${CMAKE_BINARY_DIR}/fuzz/${_name}")
        add_test(NAME ${_name}
            COMMAND "${CMAKE_COMMAND}" -E env "MIRELANE_FUZZ_SEEDS=${_corpus}/seeds" ${_preload}
                    "$<TARGET_FILE:${_name}>" -runs=${_runs} -max_len=65536 -timeout=120
                    -rss_limit_mb=4096 -malloc_limit_mb=1024 -print_final_stats=1
                    -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${_name}-
                    "${_corpus}/work" "${_corpus}/seeds"
            WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
        set_tests_properties(${_name} PROPERTIES TIMEOUT 3600 LABELS fuzz)
        file(MAKE_DIRECTORY "${_corpus}/work" "${_corpus}/seeds")
    endforeach()
endfunction()

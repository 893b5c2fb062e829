# Unit tests: one GoogleTest executable per subsystem, built from every .cpp in its tests/ folder.
find_package(GTest REQUIRED)
include(GoogleTest)

# The restorer loads the runtime library from its own module's folder: keep a copy beside
# every test and benchmark executable.
if(EXISTS "${MIRELANE_ORT_LIBRARY}")
    file(COPY "${MIRELANE_ORT_LIBRARY}" DESTINATION "${MIRELANE_BIN_DIR}")
endif()

# Stand-in restoration models, generated at build time (the real model is not shipped).
set(MIRELANE_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")
set(_models_script "${PROJECT_SOURCE_DIR}/tools/make_test_models.py")
if(EXISTS "${_models_script}")
    add_custom_command(
        OUTPUT "${MIRELANE_TEST_MODELS_DIR}/.stamp"
        COMMAND /usr/bin/python3 "${_models_script}" "${MIRELANE_TEST_MODELS_DIR}"
        COMMAND ${CMAKE_COMMAND} -E touch "${MIRELANE_TEST_MODELS_DIR}/.stamp"
        DEPENDS "${_models_script}"
        COMMENT "Generating stand-in restoration models")
    add_custom_target(mirelane_test_models DEPENDS "${MIRELANE_TEST_MODELS_DIR}/.stamp")
else()
    add_custom_target(mirelane_test_models)
endif()

# mirelane_add_test_suite(<name> <folder> <libraries...>)
function(mirelane_add_test_suite name folder)
    file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    if(NOT _sources)
        return()
    endif()
    add_executable(${name} ${_sources})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${folder}")
    target_compile_definitions(${name} PRIVATE
        MIRELANE_TEST_MODELS_DIR="${MIRELANE_TEST_MODELS_DIR}"
        MIRELANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        MIRELANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(${name} mirelane_test_models)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
endfunction()

# The direct evaluations that the fast paths are checked against, for the tests and benchmarks.
add_library(mirelane_dsp_reference STATIC "${PROJECT_SOURCE_DIR}/tests/dsp/reference/direct_resampler.cpp"
    "${PROJECT_SOURCE_DIR}/tests/dsp/reference/recurrence_fft.cpp")
target_include_directories(mirelane_dsp_reference PUBLIC "${PROJECT_SOURCE_DIR}/tests/dsp/reference")

mirelane_add_test_suite(dsp_tests tests/dsp mirelane_dsp mirelane_dsp_reference)
mirelane_add_test_suite(restorer_tests tests/restorer mirelane_restorer)
mirelane_add_test_suite(renders_tests tests/renders mirelane_renders)
if(NOT MIRELANE_DSP_ONLY)
    include(cmake/PluginTests.cmake)
endif()

# Benchmarks: each bench/<subsystem>/<name>.cpp is a program bench_<name> that prints its figures.
function(mirelane_add_benchmarks folder)
    file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    foreach(_src ${_sources})
        get_filename_component(_name "${_src}" NAME_WE)
        add_executable(bench_${_name} "${_src}")
        target_link_libraries(bench_${_name} PRIVATE ${ARGN})
        target_compile_definitions(bench_${_name} PRIVATE
            MIRELANE_TEST_MODELS_DIR="${MIRELANE_TEST_MODELS_DIR}")
        add_dependencies(bench_${_name} mirelane_test_models)
    endforeach()
endfunction()

mirelane_add_benchmarks(bench/dsp mirelane_dsp mirelane_dsp_reference)
mirelane_add_benchmarks(bench/restorer mirelane_restorer)
mirelane_add_benchmarks(bench/renders mirelane_renders)
if(NOT MIRELANE_DSP_ONLY)
    mirelane_add_benchmarks(bench/processor mirelane_plugin_test_support)
endif()

# Sanitizer builds of everything (libraries, plug-in, decoding programs, tests):
#   -DMIRELANE_SANITIZE=address,undefined   or   -DMIRELANE_SANITIZE=thread
# tools/test-sanitizers.sh builds and runs the suite under each.
set(MIRELANE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread); empty for none")
if(MIRELANE_SANITIZE)
    if(MIRELANE_SANITIZE MATCHES "thread" AND MIRELANE_SANITIZE MATCHES "address")
        message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer can't be combined")
    endif()
    # Line tables are all the reports need; full debug information makes the links take minutes.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(_debug -gline-tables-only)
    else()
        set(_debug -g1)
    endif()
    add_compile_options(-fsanitize=${MIRELANE_SANITIZE} -fno-omit-frame-pointer ${_debug})
    add_link_options(-fsanitize=${MIRELANE_SANITIZE})
    find_program(MIRELANE_LLD ld.lld)
    if(MIRELANE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
    # The code tells a sanitized build by GCC's macros, which clang 14 does not define yet.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        if(MIRELANE_SANITIZE MATCHES "address")
            add_compile_definitions(__SANITIZE_ADDRESS__=1)
        endif()
        if(MIRELANE_SANITIZE MATCHES "thread")
            add_compile_definitions(__SANITIZE_THREAD__=1)
        endif()
        # clang links its AddressSanitizer runtime statically into programs only, which leaves a
        # plug-in module linked with --no-undefined short of it: every target uses the shared one.
        if(MIRELANE_SANITIZE MATCHES "address")
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
            get_filename_component(_asan_runtime_dir "${_asan_runtime}" DIRECTORY)
            add_link_options(-shared-libasan "-Wl,-rpath,${_asan_runtime_dir}")
            set(MIRELANE_ASAN_RUNTIME "${_asan_runtime}")
        endif()
        # JUCE calls FFTW's entry points through pointers of its own private types, which the
        # stand-ins answering them can't spell: their definitions carry no function type to check.
        if(MIRELANE_SANITIZE MATCHES "undefined")
            set_source_files_properties("${PROJECT_SOURCE_DIR}/processor/fftw_symbols.cpp"
                PROPERTIES COMPILE_OPTIONS -fno-sanitize=function)
        endif()
    endif()
endif()

# Sanitizer builds of everything (libraries, plug-in, decoding programs, tests):
#   -DMIRELANE_SANITIZE=address,undefined   or   -DMIRELANE_SANITIZE=thread
# tools/test-sanitizers.sh builds and runs the suite under each.
set(MIRELANE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread); empty for none")
if(MIRELANE_SANITIZE)
    if(MIRELANE_SANITIZE MATCHES "thread" AND MIRELANE_SANITIZE MATCHES "address")
        message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer can't be combined")
    endif()
    add_compile_options(-fsanitize=${MIRELANE_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${MIRELANE_SANITIZE})
    # The code tells a sanitized build by GCC's macros, which clang 14 does not define yet.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        if(MIRELANE_SANITIZE MATCHES "address")
            add_compile_definitions(__SANITIZE_ADDRESS__=1)
        endif()
        if(MIRELANE_SANITIZE MATCHES "thread")
            add_compile_definitions(__SANITIZE_THREAD__=1)
        endif()
    endif()
endif()

# The decoding programs that read outside audio (dropped files, stored takes) in a child process:
# mirelane-decode over libsndfile (wav, aiff, flac, ogg, mp3) and mirelane-decode-ffmpeg over
# FFmpeg (m4a, caf, aac). The plug-in finds them in the folder of its own module, so each
# deliverable gets a copy beside its binary; tests and benchmarks find them in bin/.
pkg_check_modules(MIRELANE_SNDFILE REQUIRED IMPORTED_TARGET sndfile)

set(_decoder_dir "${PROJECT_SOURCE_DIR}/processor/decoder")
add_executable(mirelane-decode "${_decoder_dir}/decode_main.cpp" "${_decoder_dir}/sndfile_source.cpp")
target_link_libraries(mirelane-decode PRIVATE PkgConfig::MIRELANE_SNDFILE)
add_executable(mirelane-decode-ffmpeg "${_decoder_dir}/decode_main.cpp" "${_decoder_dir}/ffmpeg_source.cpp")
target_link_libraries(mirelane-decode-ffmpeg PRIVATE PkgConfig::MIRELANE_FFMPEG)
foreach(_program mirelane-decode mirelane-decode-ffmpeg)
    target_include_directories(${_program} PRIVATE "${PROJECT_SOURCE_DIR}")
    target_compile_options(${_program} PRIVATE -Wall -Wextra)
    set_target_properties(${_program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MIRELANE_BIN_DIR}")
endforeach()
add_custom_target(mirelane_decoders DEPENDS mirelane-decode mirelane-decode-ffmpeg)

add_dependencies(MirelaneStudio mirelane_decoders)
foreach(_deliverable MirelaneStudio_VST3 MirelaneStudio_Standalone)
    add_custom_command(TARGET ${_deliverable} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different
                "$<TARGET_FILE:mirelane-decode>" "$<TARGET_FILE:mirelane-decode-ffmpeg>"
                "$<TARGET_FILE_DIR:${_deliverable}>"
        VERBATIM)
endforeach()

# A misbehaving stand-in for the decoding programs, for the processor tests.
add_executable(mirelane-decode-double "${PROJECT_SOURCE_DIR}/tests/processor/decoder_double/decoder_double.cpp")
target_include_directories(mirelane-decode-double PRIVATE "${PROJECT_SOURCE_DIR}")
set_target_properties(mirelane-decode-double PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MIRELANE_BIN_DIR}")
add_dependencies(mirelane_decoders mirelane-decode-double)

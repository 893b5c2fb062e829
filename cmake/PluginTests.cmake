# Tests of the JUCE side: the processor and the editor link the shared plug-in code;
# the host test loads the built VST3 bundle through its own copy of JUCE's VST3 hosting.
mirelane_add_test_suite(processor_tests tests/processor mirelane_plugin_test_support)
mirelane_add_test_suite(editor_tests tests/editor mirelane_plugin_test_support)
foreach(_suite processor_tests editor_tests)
    target_sources(${_suite} PRIVATE "${PROJECT_SOURCE_DIR}/tests/juce_environment.cpp")
endforeach()

# The host test compiles its own copy of JUCE with VST3 hosting switched on.
juce_add_console_app(host_tests)
target_sources(host_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/host/vst3_host_test.cpp"
                                  "${PROJECT_SOURCE_DIR}/tests/host/vst3_editor_session.cpp")
set_target_properties(host_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MIRELANE_BIN_DIR}")
target_link_libraries(host_tests PRIVATE
    juce::juce_audio_processors
    juce::juce_recommended_config_flags
    GTest::gtest) # main() is the editor session's: it also runs the program as a JUCE application
target_include_directories(host_tests PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_definitions(host_tests PRIVATE
    MIRELANE_TEST_MODELS_DIR="${MIRELANE_TEST_MODELS_DIR}"
    JUCE_PLUGINHOST_VST3=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    MIRELANE_HOST_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/host"
    "MIRELANE_VST3_BUNDLE=\"$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:MirelaneStudio_VST3>>>\"")
add_dependencies(host_tests MirelaneStudio_VST3 mirelane_test_models)
gtest_discover_tests(host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

# The standalone program under a virtual display: it starts, shows its window and stops cleanly.
add_test(NAME standalone_smoke
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/host/standalone_smoke.sh"
            "$<TARGET_FILE:MirelaneStudio_Standalone>")

# Small audio files in every format a dropped file may have, made at build time with Debian's
# ffmpeg: one second at 44100 Hz, a 440 Hz sine at 0.5 on the left channel and silence on the right.
find_program(MIRELANE_FFMPEG_PROGRAM ffmpeg REQUIRED)
set(MIRELANE_TEST_AUDIO_DIR "${CMAKE_BINARY_DIR}/test-audio")
set(_fixture_source -f lavfi -i "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0:s=44100:d=1")
set(_fixture_codecs
    "wav=-c:a pcm_s16le"
    "aif=-c:a pcm_s16be -f aiff"
    "aiff=-c:a pcm_s16be -f aiff"
    "flac=-c:a flac"
    "mp3=-c:a libmp3lame -b:a 192k"
    "m4a=-c:a aac -b:a 192k -f ipod"
    "caf=-c:a alac -f caf"
    "aac=-c:a aac -b:a 192k -f adts"
    "ogg=-c:a libvorbis -q:a 6")
set(_fixture_files)
foreach(_entry IN LISTS _fixture_codecs)
    string(FIND "${_entry}" "=" _eq)
    string(SUBSTRING "${_entry}" 0 ${_eq} _ext)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_entry}" ${_from} -1 _encode)
    separate_arguments(_encode UNIX_COMMAND "${_encode}")
    set(_out "${MIRELANE_TEST_AUDIO_DIR}/tone.${_ext}")
    add_custom_command(
        OUTPUT "${_out}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${MIRELANE_TEST_AUDIO_DIR}"
        COMMAND "${MIRELANE_FFMPEG_PROGRAM}" -nostdin -hide_banner -loglevel error -y
                ${_fixture_source} -map_metadata -1 ${_encode} "${_out}"
        COMMENT "Generating test audio tone.${_ext}"
        VERBATIM)
    list(APPEND _fixture_files "${_out}")
endforeach()
add_custom_target(mirelane_test_audio DEPENDS ${_fixture_files})
if(TARGET processor_tests)
    add_dependencies(processor_tests mirelane_test_audio)
    target_compile_definitions(processor_tests PRIVATE
        MIRELANE_TEST_AUDIO_DIR="${MIRELANE_TEST_AUDIO_DIR}")
endif()

# A dropped WAV file in the standalone program, with a stand-in model beside a copy of the program
# and without one; a small X11 drag source of our own performs the drop.
find_package(X11 REQUIRED)
add_executable(xdnd_drop "${PROJECT_SOURCE_DIR}/tests/host/xdnd_drop.c")
target_link_libraries(xdnd_drop PRIVATE X11::X11)
foreach(_case IN ITEMS model none)
    if(_case STREQUAL "model")
        set(_model "${MIRELANE_TEST_MODELS_DIR}/identity.onnx")
    else()
        set(_model none)
    endif()
    add_test(NAME standalone_drop_${_case}
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/host/standalone_drop.sh"
                "$<TARGET_FILE:MirelaneStudio_Standalone>" "$<TARGET_FILE:xdnd_drop>"
                "${MIRELANE_TEST_AUDIO_DIR}/tone.wav" "${_model}")
endforeach()
add_dependencies(xdnd_drop mirelane_test_audio mirelane_test_models)

# The same drop read back from the window itself: a screenshot of the editor must show the restore
# under way, then the take (with a stand-in model) or the failure (without one).
foreach(_case IN ITEMS model none)
    if(_case STREQUAL "model")
        set(_model "${MIRELANE_TEST_MODELS_DIR}/identity.onnx")
    else()
        set(_model none)
    endif()
    add_test(NAME editor_real_drop_${_case}
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/editor/real_window/real_drop_test.sh"
                "$<TARGET_FILE:MirelaneStudio_Standalone>" "$<TARGET_FILE:xdnd_drop>" "${_model}"
                "${CMAKE_BINARY_DIR}/real-window/${_case}")
endforeach()

# Damaged and hostile audio files, kept beside the repository rather than in it.
set(MIRELANE_HOSTILE_AUDIO_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures/hostile-audio"
    CACHE PATH "Folder of the hostile audio fixtures")
if(TARGET processor_tests)
    add_dependencies(processor_tests mirelane_decoders)
    target_compile_definitions(processor_tests PRIVATE
        MIRELANE_HOSTILE_AUDIO_DIR="${MIRELANE_HOSTILE_AUDIO_DIR}"
        MIRELANE_DECODER_DOUBLE="$<TARGET_FILE:mirelane-decode-double>")
endif()

# The two deliverables, a VST3 bundle and a standalone program, from one shared code target.
juce_add_plugin(MirelaneStudio
    PRODUCT_NAME "Mirelane Studio"
    COMPANY_NAME "Mirelane"
    VERSION 1.0.0
    PLUGIN_MANUFACTURER_CODE Mrln
    PLUGIN_CODE Mzs1
    FORMATS VST3 Standalone
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx
    COPY_PLUGIN_AFTER_BUILD FALSE)

file(GLOB MIRELANE_PLUGIN_SOURCES CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/processor/*.cpp"
    "${PROJECT_SOURCE_DIR}/editor/*.cpp")
target_sources(MirelaneStudio PRIVATE ${MIRELANE_PLUGIN_SOURCES})
target_include_directories(MirelaneStudio PRIVATE "${PROJECT_SOURCE_DIR}")

target_compile_definitions(MirelaneStudio
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_INCLUDE_FLAC_CODE=0
        JUCE_INCLUDE_OGGVORBIS_CODE=0
        JUCE_STANDALONE_FILTER_WINDOW_USE_KIOSK_MODE=0
        JUCE_DSP_USE_STATIC_FFTW=1)

target_link_libraries(MirelaneStudio
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_dsp
        juce::juce_gui_extra
        mirelane_restorer
        mirelane_renders
        mirelane_resources
        PkgConfig::MIRELANE_CODECS
        PkgConfig::MIRELANE_FFTW
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

# The restorer loads the runtime library from the folder of the module that holds its code:
# put a copy beside the plug-in's library inside the bundle and beside the standalone program.
get_target_property(_vst3_dir MirelaneStudio_VST3 LIBRARY_OUTPUT_DIRECTORY)
add_custom_command(TARGET MirelaneStudio_VST3 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${MIRELANE_ORT_LIBRARY}"
            "$<TARGET_FILE_DIR:MirelaneStudio_VST3>/libonnxruntime.so.1.20.1"
    VERBATIM)
add_custom_command(TARGET MirelaneStudio_Standalone POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${MIRELANE_ORT_LIBRARY}"
            "$<TARGET_FILE_DIR:MirelaneStudio_Standalone>/libonnxruntime.so.1.20.1"
    VERBATIM)

# Tests and benchmarks link the one compiled copy of the plug-in code (and of JUCE inside it),
# with the same include paths and definitions the wrappers see.
add_library(mirelane_plugin_test_support INTERFACE)
target_include_directories(mirelane_plugin_test_support INTERFACE
    $<TARGET_PROPERTY:MirelaneStudio,INCLUDE_DIRECTORIES>)
target_compile_definitions(mirelane_plugin_test_support INTERFACE
    $<TARGET_PROPERTY:MirelaneStudio,COMPILE_DEFINITIONS>)
target_link_libraries(mirelane_plugin_test_support INTERFACE MirelaneStudio mirelane_restorer mirelane_renders mirelane_resources)

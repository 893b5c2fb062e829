# Tests of the JUCE side: the processor and the editor link the shared plug-in code;
# the host test loads the built VST3 bundle through its own copy of JUCE's VST3 hosting.
mirelane_add_test_suite(processor_tests tests/processor mirelane_plugin_test_support)
mirelane_add_test_suite(editor_tests tests/editor mirelane_plugin_test_support)

# The host test compiles its own copy of JUCE with VST3 hosting switched on.
juce_add_console_app(host_tests)
target_sources(host_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/host/vst3_host_test.cpp")
set_target_properties(host_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${MIRELANE_BIN_DIR}")
target_link_libraries(host_tests PRIVATE
    juce::juce_audio_processors
    juce::juce_recommended_config_flags
    GTest::gtest GTest::gtest_main)
target_compile_definitions(host_tests PRIVATE
    JUCE_PLUGINHOST_VST3=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    "MIRELANE_VST3_BUNDLE=\"$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:MirelaneStudio_VST3>>>\"")
add_dependencies(host_tests MirelaneStudio_VST3)
gtest_discover_tests(host_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

# The standalone program under a virtual display: it starts, shows its window and stops cleanly.
add_test(NAME standalone_smoke
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/host/standalone_smoke.sh"
            "$<TARGET_FILE:MirelaneStudio_Standalone>")

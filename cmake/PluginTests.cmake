# Tests of the JUCE side: the processor and the editor link the shared plug-in code;
# the host test loads the built VST3 bundle through its own copy of JUCE's VST3 hosting.
mirelane_add_test_suite(processor_tests tests/processor mirelane_plugin_test_support)
mirelane_add_test_suite(editor_tests tests/editor mirelane_plugin_test_support)

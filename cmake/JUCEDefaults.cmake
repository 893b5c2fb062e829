# JUCE 8.0.6 from the extracted Debian 13 source packages. The package's own JUCEConfig.cmake
# hard-codes /usr paths and prebuilt helpers, so its two CMake modules are included directly.
if(NOT EXISTS "${MIRELANE_JUCE_DIR}/modules/juce_core/juce_core.h")
    message(FATAL_ERROR "JUCE 8.0.6 not found in ${MIRELANE_JUCE_DIR}: run tools/setup-deps.sh")
endif()

set(JUCE_MODULES_DIR "${MIRELANE_JUCE_DIR}/modules" CACHE INTERNAL "The path to JUCE modules")
include("${MIRELANE_JUCE_DIR}/cmake/JUCEModuleSupport.cmake")
include("${MIRELANE_JUCE_DIR}/cmake/JUCEUtils.cmake")

# juceaide only serves binary data and JuceHeader generation on Linux; this build uses neither.
if(NOT TARGET juce::juceaide)
    add_executable(juce::juceaide IMPORTED)
    set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${CMAKE_COMMAND}")
endif()

foreach(_module
        juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
        juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors
        juce_audio_utils juce_audio_plugin_client juce_dsp)
    juce_add_module("${JUCE_MODULES_DIR}/${_module}" ALIAS_NAMESPACE juce)
endforeach()

# The "+ds" repack drops JUCE's bundled FLAC and Ogg Vorbis: link Debian's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MIRELANE_CODECS REQUIRED IMPORTED_TARGET flac ogg vorbis vorbisenc vorbisfile)
pkg_check_modules(MIRELANE_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
# FFTW (single precision) as the FFT engine of JUCE's dsp module, for the real-time convolution.
pkg_check_modules(MIRELANE_FFTW REQUIRED IMPORTED_TARGET fftw3f)

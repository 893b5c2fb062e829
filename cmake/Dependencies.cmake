# Where tools/setup-deps.sh leaves JUCE, the ONNX Runtime header and library, and the fonts.
if(DEFINED ENV{MIRELANE_CACHE})
    set(_mirelane_cache_default "$ENV{MIRELANE_CACHE}")
else()
    set(_mirelane_cache_default "$ENV{HOME}/.cache/mirelane")
endif()
set(MIRELANE_CACHE "${_mirelane_cache_default}" CACHE PATH "Folder holding the fetched dependencies")

set(MIRELANE_ORT_INCLUDE_DIR "${MIRELANE_CACHE}/onnxruntime-include")
set(MIRELANE_ORT_LIBRARY "${MIRELANE_CACHE}/onnxruntime-lib/libonnxruntime.so.1.20.1")
set(MIRELANE_JUCE_DIR "${MIRELANE_CACHE}/juce-8.0.6")
set(MIRELANE_FONTS_DIR "${MIRELANE_CACHE}/fonts")

if(NOT EXISTS "${MIRELANE_ORT_INCLUDE_DIR}/onnxruntime_c_api.h")
    message(FATAL_ERROR "ONNX Runtime header not found in ${MIRELANE_ORT_INCLUDE_DIR}: run tools/setup-deps.sh")
endif()

#pragma once

#include <juce_core/juce_core.h>

// File name of the restoration model; it is not shipped with the program.
inline constexpr const char* restoreModelFileName = "ridiz_small.onnx";

// The file of the module that holds this code: the plug-in's shared library inside its bundle,
// or the standalone program. Empty when the dynamic loader can't tell.
juce::File ownModuleFile();

// True when path is not empty and names something that exists and is not a directory.
bool isUsableModelPath(const juce::String& path);

// Where the model is looked for: "Resources" one folder above the module's folder, then
// "Resources" inside it, else "Application Support/Mirelane Studio" in the application-data
// folder. The first two are taken only when usable; the last is returned untested.
juce::File findModelFileFrom(const juce::File& moduleFile, const juce::File& applicationDataFolder,
                             const juce::String& fileName);

// findModelFileFrom for this module and the user's application-data folder.
juce::File findModelFile(const juce::String& fileName);

#pragma once

#include <onnxruntime_c_api.h>

#include <string>

// The runtime's function table, null until the loader has bound it. Every runtime call of
// the restorer goes through it.
extern const OrtApi* ortApi;

// Loads the runtime once per process from the folder of the module holding this code;
// throws std::runtime_error with the loader's message on this and every later call when
// that load failed.
void ensureOnnxRuntimeLoaded();

// The loader itself: reports failure only through the loader's error text.
void loadOnnxRuntimeBesideModule();

// File name of the runtime library the loader looks for.
extern const char* const onnxRuntimeLibraryName;

// Path of the runtime library beside the given module file: the module's folder (up to and
// including its last '/' or '\\') followed by the library name.
std::string onnxRuntimeLibraryPathBeside(const std::string& modulePath);

// Loads the runtime library at libraryPath and binds its version-20 table. Returns the
// table, or null with the loader's message in error. The library is never unloaded.
const OrtApi* loadOnnxRuntimeFrom(const std::string& libraryPath, std::string& error);

#include "restorer/runtime_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

const OrtApi* ortApi = nullptr;
const char* const onnxRuntimeLibraryName = "libonnxruntime.so.1.20.1";

namespace
{
// The table of ONNX Runtime 1.20; newer headers carry a higher version number.
constexpr uint32_t onnxRuntimeApiVersion = 20;

std::string& onnxRuntimeLoadError()
{
    static std::string error;
    return error;
}

void setLoaderError(const std::string& text)
{
    onnxRuntimeLoadError() = text;
}

std::string executablePath()
{
    std::vector<char> buffer(1040);
    for (;;)
    {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0)
            return {};
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// File of the module (shared library or executable) that holds this code, empty when
// the dynamic loader can't tell.
std::string ownModulePath()
{
    // The address of a function with internal linkage: an exported one could resolve to
    // another module that exports the same name.
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ownModulePath), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return {};
    // The main program's entry has no name of its own (dladdr would give argv[0]).
    if (map->l_name == nullptr || map->l_name[0] == '\0')
        return executablePath();
    return map->l_name;
}
} // namespace

std::string onnxRuntimeLibraryPathBeside(const std::string& modulePath)
{
    const std::size_t separator = modulePath.find_last_of("\\/");
    const std::string folder =
        separator == std::string::npos ? std::string() : modulePath.substr(0, separator + 1);
    return folder + onnxRuntimeLibraryName;
}

const OrtApi* loadOnnxRuntimeFrom(const std::string& libraryPath, std::string& error)
{
    dlerror();
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        const char* reason = dlerror();
        error = std::string(onnxRuntimeLibraryName) + " is missing beside the plug-in (" +
                (reason != nullptr ? reason : "unknown error") + ")";
        return nullptr;
    }

    using GetApiBase = const OrtApiBase* (*)();
    const auto getApiBase = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
    const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
    const OrtApi* api =
        base != nullptr && base->GetApi != nullptr ? base->GetApi(onnxRuntimeApiVersion) : nullptr;
    if (api == nullptr || api->CreateEnv == nullptr)
    {
        error = std::string(onnxRuntimeLibraryName) + " is the wrong version";
        return nullptr;
    }
    error.clear();
    return api;
}

void loadOnnxRuntimeBesideModule()
{
    const std::string modulePath = ownModulePath();
    if (modulePath.empty())
    {
        setLoaderError("can't find the plug-in's own folder");
        return;
    }
    std::string error;
    const OrtApi* api = loadOnnxRuntimeFrom(onnxRuntimeLibraryPathBeside(modulePath), error);
    if (api == nullptr)
    {
        setLoaderError(error);
        return;
    }
    ortApi = api;
}

void ensureOnnxRuntimeLoaded()
{
    static std::once_flag loaded;
    std::string& error = onnxRuntimeLoadError();
    std::call_once(loaded, loadOnnxRuntimeBesideModule);
    if (!error.empty())
        throw std::runtime_error(error);
}

/*
 * Works out the path of the model file from where the running code was loaded. The dynamic loader
 * names the module, /proc/self/exe stands in when that name is empty, and folders near the module
 * are tested on disk before the application-data folder is taken as the last resort. Nothing is
 * kept between calls, so a file put in place later can be found by the next call.
 */
#include "processor/model_file.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
juce::String executablePath()
{
    std::vector<char> buffer(1040);
    for (;;)
    {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0)
            return {};
        // readlink cuts a long path without an error and adds no terminating zero. A length equal
        // to the buffer's may mean a cut path, so only a shorter one is accepted.
        if (static_cast<std::size_t>(length) < buffer.size())
            return juce::String::fromUTF8(buffer.data(), static_cast<int>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Internal linkage, so the address can't resolve to another module exporting the same name.
void moduleAnchor() {}
} // namespace

juce::File ownModuleFile()
{
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&moduleAnchor), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return {};
    // The main program's entry carries no name (dladdr would give argv[0], maybe relative).
    const juce::String path = (map->l_name == nullptr || map->l_name[0] == '\0')
                                  ? executablePath()
                                  : juce::String::fromUTF8(map->l_name);
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}

bool isUsableModelPath(const juce::String& path)
{
    if (path.isEmpty())
        return false;
    struct stat info
    {
    };
    // stat follows symbolic links, so a link to a file passes and a dangling one fails.
    return ::stat(path.toRawUTF8(), &info) == 0 && !S_ISDIR(info.st_mode);
}

juce::File findModelFileFrom(const juce::File& moduleFile, const juce::File& applicationDataFolder,
                             const juce::String& fileName)
{
    if (moduleFile != juce::File())
    {
        const juce::File folder = moduleFile.getParentDirectory();
        // For a module /p/Contents/bin/m.so this lies in /p/Contents/Resources.
        const juce::File besideBundle =
            folder.getParentDirectory().getChildFile("Resources").getChildFile(fileName);
        if (isUsableModelPath(besideBundle.getFullPathName()))
            return besideBundle;
        const juce::File inside = folder.getChildFile("Resources").getChildFile(fileName);
        if (isUsableModelPath(inside.getFullPathName()))
            return inside;
    }
    return applicationDataFolder.getChildFile("Application Support/Mirelane Studio").getChildFile(fileName);
}

juce::File findModelFile(const juce::String& fileName)
{
    return findModelFileFrom(
        ownModuleFile(), juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory), fileName);
}

#pragma once

#include <cstddef>

namespace mirelane
{
struct EmbeddedResource
{
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Looks up an embedded file by its file name ("Mansalva_400Regular.ttf");
// an unknown name gives a resource with no data.
EmbeddedResource findEmbeddedResource(const char* fileName);
} // namespace mirelane

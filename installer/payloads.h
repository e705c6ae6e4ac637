// The payloads the installer carries inside its program: the patching tool,
// the ARM boot loader and the sector-zero template, taken in byte for byte by
// the build (see engine.cmake).  The root file-system images are not here:
// they are appended behind the program and read from its file.
#pragma once

#include <cstddef>

namespace installer {

struct PayloadBytes {
    const unsigned char* data;
    size_t size;
};

PayloadBytes PatcherPayload();
PayloadBytes LoaderPayload();
PayloadBytes TemplatePayload();

}  // namespace installer

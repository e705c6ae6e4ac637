// The payloads the installer carries inside its program: the patching tool,
// the ARM boot loader and the sector-zero template, built in byte for byte
// (see engine.cmake).  The root file-system images are not here: they are
// appended behind the program and read from its file.
#pragma once

#include "payloads/embedded_bytes.h"

namespace installer {

using PayloadBytes = payloads::EmbeddedBytes;

PayloadBytes PatcherPayload();
PayloadBytes LoaderPayload();
PayloadBytes TemplatePayload();

}  // namespace installer

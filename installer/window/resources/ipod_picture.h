// Image1's picture: a 60 x 66 pixel, 24-bit bitmap of the iPod (ipod.bmp,
// drawn by draw_ipod.py), built into the program as the bytes of the file.
#pragma once

#include "payloads/embedded_bytes.h"

namespace installer {

payloads::EmbeddedBytes IpodPicture();

}  // namespace installer

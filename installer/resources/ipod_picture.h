// Image1's picture: a 60 x 66 pixel, 24-bit bitmap of the iPod (ipod.bmp,
// drawn by draw_ipod.py), built into the program as the bytes of the file.
#pragma once

#include <cstddef>

extern const unsigned char kIpodPicture[];
extern const size_t kIpodPictureSize;

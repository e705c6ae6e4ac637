// The seven built-in boot-loader images that skarpel carries, one per model,
// as constant data linked into the program.  Which bytes they are is decided
// at build time (see builtin_loaders.cmake): the real images from a folder,
// or clearly marked stand-ins of the same lengths.
#pragma once

namespace builtin_loaders {

struct Image {
    const unsigned char* data;
    int length;
};

// The image for a four-letter model code ("ipvd"); {nullptr, 0} for a code
// that has none.
Image for_model(const char* model_code);

}  // namespace builtin_loaders

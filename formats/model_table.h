// The model table: the main firmware's version, shifted right by 8 bits,
// names the iPod model.
#pragma once

#include <cstdint>

namespace formats {

struct Model {
    uint32_t key;
    const char* name;
    int num;           // the start of a .ipod file's checksum
    const char* code;  // four letters, the model code of .ipod files
};

inline constexpr Model kModels[] = {
    {0x02, "3rd Generation", 7, "ip3g"},
    {0x40, "1st Generation Mini", 9, "mini"},
    {0x50, "4th Generation", 8, "ip4g"},
    {0x60, "Photo/Color", 3, "ipco"},
    {0x70, "2nd Generation Mini", 11, "mn2g"},
    {0xB0, "Video (aka 5th Generation)", 5, "ipvd"},
    {0xC0, "1st Generation Nano", 4, "nano"},
};

inline constexpr uint32_t kVideoModelKey = 0xB0;  // the iPod the installer is for

// The whole shifted value is the key, not masked to a byte.
inline constexpr uint32_t model_key(uint32_t vers) { return vers >> 8; }

// The row for a key, or nullptr.
inline const Model* find_model(uint32_t key) {
    for (const Model& model : kModels)
        if (model.key == key) return &model;
    return nullptr;
}

}  // namespace formats

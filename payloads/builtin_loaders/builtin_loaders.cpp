// The built-in boot-loader images by model code.  Their bytes are built into
// the program by builtin_loaders.cmake, one function per model code.
#include "payloads/builtin_loaders/builtin_loaders.h"

#include <cstring>

#include "payloads/embedded_bytes.h"

namespace builtin_loaders {

namespace embedded {
payloads::EmbeddedBytes ip3g();
payloads::EmbeddedBytes mini();
payloads::EmbeddedBytes ip4g();
payloads::EmbeddedBytes ipco();
payloads::EmbeddedBytes mn2g();
payloads::EmbeddedBytes ipvd();
payloads::EmbeddedBytes nano();
}  // namespace embedded

Image for_model(const char* model_code) {
    struct Row {
        const char* code;
        payloads::EmbeddedBytes (*bytes)();
    };
    static const Row kRows[] = {
        {"ip3g", embedded::ip3g}, {"mini", embedded::mini}, {"ip4g", embedded::ip4g}, {"ipco", embedded::ipco},
        {"mn2g", embedded::mn2g}, {"ipvd", embedded::ipvd}, {"nano", embedded::nano},
    };
    for (const Row& row : kRows) {
        if (std::strcmp(row.code, model_code) != 0) continue;
        const payloads::EmbeddedBytes image = row.bytes();
        return {image.data, static_cast<int>(image.size)};
    }
    return {nullptr, 0};
}

}  // namespace builtin_loaders

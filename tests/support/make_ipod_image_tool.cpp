// make-ipod-image: builds iPod disk images for trying the tools by hand.
//   make-ipod-image simulated PATH [SIZE_MB]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/support/simulated_ipod.h"

namespace {

// Status 2 marks a wrong command line and 1 a build that failed, so a calling script can tell them
// apart.
int usage() {
    fprintf(stderr,
            "usage: make-ipod-image simulated PATH [SIZE_MB]\n"
            "  Builds a simulated 5.5G iPod disk image (2048-byte sectors): the Apple\n"
            "  firmware partition at sector 63 and a FAT32 data partition from sector\n"
            "  48195 to the end holding HELLO.TXT. SIZE_MB defaults to 320 (at least 232).\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || std::string(argv[1]) != "simulated") return usage();
    uint64_t size_mb = 320;
    if (argc == 4) {
        char* end = nullptr;
        size_mb = std::strtoull(argv[3], &end, 10);
        // The end pointer catches trailing junk such as "320x". The upper limit, 1 TiB, also stops
        // an input like "-5", which strtoull wraps to a huge number, and keeps the shift by 20
        // below within 64 bits.
        if (*argv[3] == '\0' || *end != '\0' || size_mb == 0 || size_mb > (1u << 20)) return usage();
    }
    try {
        // A size too small for the data partition gets past the argument check and is refused in
        // here by an exception, so it ends with status 1.
        testsupport::build_simulated_video_ipod(argv[2], size_mb << 20);
    } catch (const std::exception& e) {
        fprintf(stderr, "make-ipod-image: %s\n", e.what());
        return 1;
    }
    printf("%s: simulated 5.5G iPod, %llu MiB, 2048-byte sectors\n", argv[2], static_cast<unsigned long long>(size_mb));
    printf("  firmware partition: sectors %u to %u\n", testsupport::simulated_fw_start_sector,
           testsupport::simulated_fw_start_sector + testsupport::simulated_fw_sectors - 1);
    // The last sector is inclusive: 320 MiB is 163840 sectors, so this prints 163839.
    printf("  FAT32 data partition: sectors %u to %llu, holding HELLO.TXT\n", testsupport::simulated_data_start_sector,
           static_cast<unsigned long long>((size_mb << 20) / 2048 - 1));
    return 0;
}

// SHA-256 against the published test vectors, fed whole and in pieces, and
// the backup manifest: what it writes it reads back, and any change to it is
// caught.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "formats/sha256.h"
#include "formats/system_area_manifest.h"

namespace {

struct Vector {
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55 and 56 bytes: the padding fits the last block, or needs one more.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
};

TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
        EXPECT_EQ(formats::sha256_hex(v.message.data(), v.message.size()), v.digest);
        formats::Sha256 pieces;
        for (size_t at = 0, step = 1; at < v.message.size(); at += step, step = step % 97 + 13)
            pieces.update(v.message.data() + at, std::min(step, v.message.size() - at));
        EXPECT_EQ(pieces.finish_hex(), v.digest);
    }
}

// The class uses the processor's SHA instructions where there are any, so
// the vectors above check that path there; the portable block function must
// then give the same state after any run of blocks.
TEST(Sha256, ThePortableBlocksAgreeWithTheProcessorsInstructions) {
    std::vector<uint8_t> bytes(64 * 40);
    uint32_t x = 2463534242u;
    for (uint8_t& byte : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    for (size_t blocks : {1, 2, 3, 16, 40}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        std::array<uint32_t, 8> portable = {1, 2, 3, 4, 0x80000000u, 0xffffffffu, 7, 8}, processor = portable;
        formats::sha256_blocks::portable(portable, bytes.data(), blocks);
        if (!formats::sha256_blocks::with_sha_instructions(processor, bytes.data(), blocks))
            GTEST_SKIP() << "this processor has no SHA instructions: the vectors checked the portable blocks";
        EXPECT_EQ(portable, processor);
    }
}

formats::SystemAreaManifest sample_manifest() {
    formats::SystemAreaManifest m;
    m.disk_bytes = 243269632;
    m.sector_size = 2048;
    m.data_first_sector = 48195;
    m.data_sectors = 70589;
    m.model = "ipvd Video (aka 5th Generation)";
    m.created = "2026-12-15T10:54:31Z";
    m.file_bytes = 48195ull * 2048;
    m.file_sha256 = std::string(64, 'a');
    return m;
}

TEST(SystemAreaManifest, ReadsBackWhatItWrote) {
    const formats::SystemAreaManifest m = sample_manifest();
    formats::SystemAreaManifest read;
    ASSERT_EQ(formats::parse_manifest(formats::manifest_text(m), read), "");
    EXPECT_EQ(read.disk_bytes, m.disk_bytes);
    EXPECT_EQ(read.data_first_sector, m.data_first_sector);
    EXPECT_EQ(read.data_sectors, m.data_sectors);
    EXPECT_EQ(read.model, m.model);
    EXPECT_EQ(read.created, m.created);
    EXPECT_EQ(read.file_sha256, m.file_sha256);
    EXPECT_EQ(read.system_area_bytes(), m.file_bytes);
}

TEST(SystemAreaManifest, KeepsTheDisksIdentityAndReadsTheFirstFormat) {
    formats::SystemAreaManifest m = sample_manifest();
    m.disk_vendor = "Apple";
    m.disk_model = " iPod\n ";
    m.disk_serial = "000A27001B3C4D5E";
    formats::SystemAreaManifest read;
    const std::string text = formats::manifest_text(m);
    ASSERT_EQ(formats::parse_manifest(text, read), "") << text;
    EXPECT_EQ(read.disk_vendor, "Apple");
    EXPECT_EQ(read.disk_model, "iPod?") << "a line end in the system's text would break the manifest";
    EXPECT_EQ(read.disk_serial, m.disk_serial);
    EXPECT_EQ(formats::ipod_identity(read), "serial 000A27001B3C4D5E model iPod?");

    // The first format: no identity lines.
    const std::string body = "quorbel system-area backup 1\ndisk-bytes 243269632\nsector-size 2048\n"
                             "data-first-sector 48195\ndata-sectors 70589\n"
                             "model ipvd Video (aka 5th Generation)\ncreated 2026-12-15T10:54:31Z\n"
                             "file system-area.bin 98703360 " + std::string(64, 'a') + "\n";
    const std::string first = body + "manifest-sha256 " + formats::sha256_hex(body.data(), body.size()) + "\n";
    ASSERT_EQ(formats::parse_manifest(first, read), "");
    EXPECT_EQ(read.disk_serial, "");
    EXPECT_EQ(read.data_sectors, 70589u);
    EXPECT_EQ(formats::ipod_identity(read), formats::ipod_identity(sample_manifest()));
    // The first format's heading on the second format's lines is refused.
    std::string mixed = text;
    mixed.replace(0, mixed.find('\n'), "quorbel system-area backup 1");
    EXPECT_NE(formats::parse_manifest(mixed, read), "");
}

TEST(SystemAreaManifest, RefusesEveryChangedByteAndDamagedNumbers) {
    const std::string text = formats::manifest_text(sample_manifest());
    formats::SystemAreaManifest read;
    // Any byte changed, anywhere, is caught.
    for (size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = changed[at] == '7' ? '8' : '7';
        EXPECT_NE(formats::parse_manifest(changed, read), "") << "byte " << at;
    }
    EXPECT_NE(formats::parse_manifest(text.substr(0, text.size() - 1), read), "");
    EXPECT_NE(formats::parse_manifest(text + "extra 1\n", read), "");

    // Numbers that agree with the checksum but not with each other.
    struct Damage {
        const char* name;
        void (*apply)(formats::SystemAreaManifest&);
    };
    const Damage damages[] = {
        {"sector size", [](formats::SystemAreaManifest& m) { m.sector_size = 1000; }},
        {"data beyond the disk", [](formats::SystemAreaManifest& m) { m.data_sectors += 1; }},
        {"no system area", [](formats::SystemAreaManifest& m) { m.data_first_sector = 0; }},
        {"file length", [](formats::SystemAreaManifest& m) { m.file_bytes -= 2048; }},
        {"huge numbers", [](formats::SystemAreaManifest& m) { m.data_first_sector = ~0ull / 1024; }},
    };
    for (const Damage& damage : damages) {
        formats::SystemAreaManifest m = sample_manifest();
        damage.apply(m);
        EXPECT_NE(formats::parse_manifest(formats::manifest_text(m), read), "") << damage.name;
    }
}

}  // namespace

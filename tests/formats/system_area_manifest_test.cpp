// The backup manifest: what it writes it reads back, the first format still
// reads, and any change to it is caught.
#include <gtest/gtest.h>

#include <string>

#include "formats/sha256.h"
#include "formats/system_area_manifest.h"

namespace {

// The numbers fit each other, and the tests rely on it: 48195 + 70589 sectors make 118784, and
// 118784 * 2048 is exactly disk_bytes, so the data ends where the disk does. The disk's vendor,
// model and serial stay unset.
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
    // An empty string from parse_manifest means success. The ASSERT ends the test on a failure,
    // because comparing the fields of a refused manifest would tell nothing.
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
    // The outer spaces must go while the line end between them survives as '?', which tells
    // replacing it from trimming it.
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
    // The checksum covers the heading and the lines after it, the last line end included, but not
    // its own line.
    const std::string first = body + "manifest-sha256 " + formats::sha256_hex(body.data(), body.size()) + "\n";
    ASSERT_EQ(formats::parse_manifest(first, read), "");
    // The earlier parse left a serial in read, so an empty one here shows that parsing clears what
    // the text does not give.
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
        // A '7' turns into '8' so that each pass really changes its byte. A digit put in place of
        // a digit leaves a well-formed number, such as 2048 read as 7048, and that must be refused
        // too.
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
    // Each change is made before manifest_text runs, so only the relations between fields can give
    // it away. One more data sector ends at 118785 on a disk of 118784, and a file 2048 bytes
    // shorter no longer equals 48195 * 2048. The huge start, 2^54 - 1, times 2048 does not fit in
    // 64 bits, so a plain multiplication would wrap.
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

// Byte-level access to image files for tests: read and write ranges, compare
// large regions by digest, and store numbers in either byte order.
// Every function throws std::runtime_error when the file cannot be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Reads exactly len bytes at offset; a short file is an error.
std::vector<uint8_t> read_file_bytes(const std::string& path, uint64_t offset, size_t len);
// Writes bytes at offset into an existing file (which grows if needed).
void write_file_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_whole_file(const std::string& path);
// Creates or truncates the file.
void write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Sum of the bytes, each 0..255, modulo 2^32: the firmware image checksum.
uint32_t byte_sum(const uint8_t* data, size_t len);
inline uint32_t byte_sum(const std::vector<uint8_t>& bytes) { return byte_sum(bytes.data(), bytes.size()); }

// FNV-1a 64 of len bytes at offset, as 16 hex digits. Reads in chunks, so it
// suits regions of hundreds of MiB. A short file is an error.
std::string digest_of_range(const std::string& path, uint64_t offset, uint64_t len);
std::string digest_of_bytes(const uint8_t* data, size_t len);
// Compares len bytes of two files byte for byte (a stronger check than their
// digests, and many times faster): the first place, counted from the ranges'
// starts, where they differ, or nothing when they are the same.
std::optional<uint64_t> first_difference_of_ranges(const std::string& a, uint64_t a_offset, const std::string& b,
                                                   uint64_t b_offset, uint64_t len);

void put_le32(std::vector<uint8_t>& bytes, size_t off, uint32_t value);
void put_be32(std::vector<uint8_t>& bytes, size_t off, uint32_t value);
void put_le16(std::vector<uint8_t>& bytes, size_t off, uint16_t value);
void put_be16(std::vector<uint8_t>& bytes, size_t off, uint16_t value);
uint32_t get_le32(const std::vector<uint8_t>& bytes, size_t off);
uint32_t get_be32(const std::vector<uint8_t>& bytes, size_t off);
uint16_t get_le16(const std::vector<uint8_t>& bytes, size_t off);
uint16_t get_be16(const std::vector<uint8_t>& bytes, size_t off);

// Size of a file in bytes.
uint64_t file_size(const std::string& path);

}  // namespace testsupport

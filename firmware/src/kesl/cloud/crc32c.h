#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), bit by bit. Seed 0 gives the standard
// value; passing a previous result continues a running CRC. Length 0 returns the seed; a null
// `data` with a length above 0 returns 0xFFFFFFFF. Checks cloud frame headers and discovery frames.
uint32_t crc32c(uint32_t seed, const uint8_t* data, size_t length);

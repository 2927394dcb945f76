// The load history drawn as a two-colour Windows bitmap for the statistics
// page: CPU load as bars, the two memory series as points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int LOAD_IMAGE_WIDTH = 768;
constexpr int LOAD_IMAGE_HEIGHT = 128;
constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BMP_INFO_HEADER_SIZE = 40;
constexpr size_t BMP_COLOUR_TABLE_SIZE = 64;
constexpr size_t BMP_PIXEL_OFFSET = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE + BMP_COLOUR_TABLE_SIZE;

class BmpImage {
public:
    // width a multiple of 8.
    BmpImage(int width, int height);

    // Draws the series (one byte per sample, n samples, the oldest at start)
    // and writes the appliance's "/tmp/tmp.bmp"; 1 when the image could be
    // drawn (a file that cannot be written is not reported).
    int writeFile(const uint8_t *cpu, const uint8_t *mem1, const uint8_t *mem2, int n, int start);

    // The whole file as writeFile writes it.
    std::vector<uint8_t> render(const uint8_t *cpu, const uint8_t *mem1, const uint8_t *mem2, int n, int start) const;

    int width;
    int height;
    size_t dataLength;
    uint8_t fileHeader[BMP_FILE_HEADER_SIZE];
    uint8_t infoHeader[BMP_INFO_HEADER_SIZE];
    uint8_t colourTable[BMP_COLOUR_TABLE_SIZE];
};

// Where writeFile puts the image and where the page sends it from.
std::string loadImagePath();

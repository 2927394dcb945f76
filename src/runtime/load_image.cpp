#include "runtime/load_image.h"

#include "runtime/file_utils.h"
#include "runtime/paths.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void putLe16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLe32(uint8_t *p, uint32_t v)
{
    putLe16(p, v & 0xffff);
    putLe16(p + 2, v >> 16);
}

constexpr uint32_t PIXELS_PER_METRE = 3780;

} // namespace

std::string loadImagePath() { return appPath("/tmp/tmp.bmp"); }

BmpImage::BmpImage(int w, int h) : width(w), height(h), dataLength(size_t(w) * size_t(h) / 8)
{
    memset(fileHeader, 0, sizeof fileHeader);
    memset(infoHeader, 0, sizeof infoHeader);
    memset(colourTable, 0, sizeof colourTable);
    fileHeader[0] = 'B';
    fileHeader[1] = 'M';
    putLe32(fileHeader + 2, uint32_t(dataLength + BMP_PIXEL_OFFSET));
    putLe32(fileHeader + 10, uint32_t(BMP_PIXEL_OFFSET));
    putLe32(infoHeader + 0, uint32_t(BMP_INFO_HEADER_SIZE));
    putLe32(infoHeader + 4, uint32_t(width));
    putLe32(infoHeader + 8, uint32_t(height));
    putLe16(infoHeader + 12, 1); // planes
    putLe16(infoHeader + 14, 1); // bits per pixel
    putLe32(infoHeader + 24, PIXELS_PER_METRE);
    putLe32(infoHeader + 28, PIXELS_PER_METRE);
    // Entries blue, green, red, 0: colour 0 the background, 1 the drawing.
    const uint8_t colours[8] = {250, 8, 2, 0, 8, 255, 244, 0};
    memcpy(colourTable, colours, sizeof colours);
}

std::vector<uint8_t> BmpImage::render(const uint8_t *cpu, const uint8_t *mem1, const uint8_t *mem2, int n,
                                      int start) const
{
    std::vector<uint8_t> file(BMP_PIXEL_OFFSET + dataLength, 0);
    memcpy(file.data(), fileHeader, sizeof fileHeader);
    memcpy(file.data() + BMP_FILE_HEADER_SIZE, infoHeader, sizeof infoHeader);
    memcpy(file.data() + BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE, colourTable, sizeof colourTable);
    uint8_t *pixels = file.data() + BMP_PIXEL_OFFSET;
    const size_t rowBytes = size_t(width) / 8;

    // Rows count from the bottom, as the file stores them.
    for (int row : {height / 4, height / 2, 3 * height / 4})
        memset(pixels + size_t(row) * rowBytes, 0xF0, rowBytes);

    auto pixel = [&](int x, int row) -> uint8_t & { return pixels[size_t(row) * rowBytes + size_t(x) / 8]; };
    auto bit = [](int x) { return uint8_t(0x80 >> (x % 8)); };
    if (n <= 0)
        return file;
    for (int x = 0; x < width; ++x) {
        const int p = int((int64_t(start) + x) % n);
        const int v = cpu[p];
        if (v < height) {
            for (int row = 0; row <= v; ++row)
                pixel(x, row) |= bit(x);
        }
        for (const uint8_t *series : {mem1, mem2}) {
            const int w = series[p];
            if (w < height)
                pixel(x, w) ^= bit(x);
        }
    }
    return file;
}

int BmpImage::writeFile(const uint8_t *cpu, const uint8_t *mem1, const uint8_t *mem2, int n, int start)
{
    std::vector<uint8_t> file;
    try {
        file = render(cpu, mem1, mem2, n, start);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // Written beside and renamed over the old image, so that a page sending
    // it never sees half an image; the mode is set on the descriptor, never
    // through the process-wide file-creation mask.
    const std::string path = loadImagePath();
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return 1;
    bool ok = fchmod(fd, 0744) == 0 && writeAll(fd, file.data(), file.size());
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
    return 1;
}

// Writes two tiny but complete images for upload tests: an 8x8 grey
// baseline JPEG and a 2x2 RGB PNG.
//
//   sample_images FOLDER   → FOLDER/photo.jpg, FOLDER/plan.PNG

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint32_t crc32(const Bytes& data, std::size_t from) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = from; i < data.size(); ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

void png_chunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(png, start));
}

// 2x2 pixels, 8-bit RGB, one stored (uncompressed) deflate block.
Bytes make_png() {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32(header, 2);
    put32(header, 2);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    png_chunk(png, "IHDR", header);
    const Bytes raw{0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255};
    Bytes zlib{
        0x78, 0x01, 0x01, static_cast<std::uint8_t>(raw.size()), 0, static_cast<std::uint8_t>(~raw.size()),
        0xFF};
    zlib.insert(zlib.end(), raw.begin(), raw.end());
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521U;
        b = (b + a) % 65521U;
    }
    put32(zlib, (b << 16U) | a);
    png_chunk(png, "IDAT", zlib);
    png_chunk(png, "IEND", {});
    return png;
}

// One 8x8 block of grey 144, quantisation 1: only a DC coefficient of 128
// (category 8), coded with one-symbol Huffman tables, then end-of-block.
Bytes make_jpeg() {
    // One marker segment per line, as the format lays them out.
    // clang-format off
    Bytes jpeg{0xFF, 0xD8,                                                    // SOI
               0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
               0xFF, 0xDB, 0x00, 0x43, 0x00};                                 // DQT
    jpeg.insert(jpeg.end(), 64, 1);
    const Bytes rest{0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, 0, 8, 1, 1, 0x11, 0,   // SOF0 8x8 grey
                     0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                     0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0,              // SOS
                     0x40, 0x3F,                                               // 0 10000000 0, padded
                     0xFF, 0xD9};                                              // EOI
    // clang-format on
    jpeg.insert(jpeg.end(), rest.begin(), rest.end());
    return jpeg;
}

bool write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sample_images FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    return write(folder + "/photo.jpg", make_jpeg()) && write(folder + "/plan.PNG", make_png()) ? 0 : 1;
}

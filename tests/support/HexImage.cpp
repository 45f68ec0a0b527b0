#include "HexImage.h"

namespace tavixtest {

std::vector<uint8_t> makeFirmwareImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> image(size);
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        // xorshift32: fixed-width arithmetic, identical everywhere.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<uint8_t>(state >> 24);
    }
    // Make sure every byte that the frames must escape occurs.
    const uint8_t controls[] = {0x01, 0x04, 0x10};
    for (size_t k = 0; k < sizeof controls && k * 7 < size; ++k) image[k * 7] = controls[k];
    return image;
}

} // namespace tavixtest

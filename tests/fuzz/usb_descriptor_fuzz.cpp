// Descriptors as a device's node read returns them: any bytes at all.
#include "usbsrv/usb_descriptors.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UsbDevice row;
    std::vector<uint8_t> strings;
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    parseDeviceDescriptors(row, copy.data(), copy.size(), &strings);
    return 0;
}

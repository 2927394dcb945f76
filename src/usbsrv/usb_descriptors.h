// Device descriptors and their caches: read once through the node when the
// scan enters a device, then served from the row.
#pragma once

#include "usbsrv/usb_device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What a node read returns: device descriptor then configurations. Fills the
// row's device descriptor, configuration list (first configuration only),
// endpoint and interface counts and video flag; the string indexes it meets
// (iConfiguration, iInterface) go to strings. 1 ok, 0 failure. Every length
// is checked; nothing past size is read.
int parseDeviceDescriptors(UsbDevice &row, const uint8_t *data, size_t size, std::vector<uint8_t> *strings);

// Reads the node's descriptors (the row's node must be open) and parses them.
int fetchDescriptors(UsbDevice &row);

// String descriptor index in the device's first language, as ASCII (UTF-16
// characters above 0xff become "?"); the number of characters, or negative.
int readStringDescriptor(UsbDevice &row, uint8_t index, char *buffer, size_t size);
// The same on another node descriptor (a temporary read-only one).
int readStringDescriptorOn(UsbDevice &row, int node, uint8_t index, char *buffer, size_t size);

// USBDEVFS_CONTROL after clearing the buffer; -1 without a node.
int usbControl(int node, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void *buffer,
               uint16_t length, uint32_t timeoutMs);

// Loop devices: attach an image file read-only, detach it again.
#pragma once

#include <cstdint>

// "/dev/loop%d" of the device in use ("" before the first mount attempt).
extern char loopDevicePath[32];

// Takes the next loop device into loopDevicePath: never one numbered below
// the previous attempt's, and, where the kernel has loop-control, one it
// reports free. Returns true when the kernel reported it free.
bool takeNextLoopDevice();

// 1 when the image is attached to the loop device at the offset; 0 on any
// failure (errno tells why, EBUSY for a device in use).
int loopAttach(const char *loopDevice, const char *imageFile, uint32_t offset);

// 1 when the loop device let go of its backing file.
int loopDetach(const char *loopDevice);

// True when the loop device's backing file is imageFile (by name as given
// to loopAttach, or by inode).
bool loopBackedBy(const char *loopDevice, const char *imageFile);

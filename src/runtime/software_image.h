// The software image: the read-only file system with templates,
// translations and other data, "/flash/tpz.cramfs" mounted on "/romfs".
// A software update leaves a new image in "/tmp/tmp.cramfs"; mounting and
// unmounting install it first.
#pragma once

// 1 when "/romfs" is mounted.
int mountSoftwareImage();
// Unmounts "/romfs", lets go of the loop device and installs a waiting image.
void unmountSoftwareImage();

// Moves a waiting "/tmp/tmp.cramfs" (with content) into "/flash/tpz.cramfs"
// through a checked and synced temporary file, so that a failure leaves the
// old image whole. 1 installed, 0 nothing waiting, -1 failed.
int installWaitingImage();

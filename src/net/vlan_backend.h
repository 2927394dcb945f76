// 802.1Q devices behind one narrow seam: the kernel's VLAN requests, or
// (ZEPD_VLAN=veth) a stand-in that uses devices prepared beforehand under the
// VLAN names ("eth0.7"), for kernels without 802.1Q.
#pragma once

class VlanBackend {
public:
    virtual ~VlanBackend() = default;
    // 1 on success, 0 on failure.
    virtual int add(int ioctlFd, const char *ifname, int vlanId) = 0;
    virtual int remove(int ioctlFd, const char *deviceName) = 0;
};

VlanBackend &vlanBackend(); // chosen once, from ZEPD_VLAN
VlanBackend *makeKernelVlanBackend();
VlanBackend *makeVethVlanBackend();

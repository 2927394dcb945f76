// The simulated host's devices, as data.
#include "usbsrv/usb_sim.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t EP_ISO = 1, EP_BULK = 2, EP_INT = 3;
constexpr uint16_t LANG_EN = 0x0409, LANG_DE = 0x0407;

SimInterface iface(uint8_t number, uint8_t alternate, uint8_t cls, std::vector<SimEndpoint> endpoints)
{
    SimInterface i;
    i.number = number;
    i.alternate = alternate;
    i.cls = cls;
    i.endpoints = std::move(endpoints);
    return i;
}

SimDeviceModel vendorDevice()
{
    SimDeviceModel s;
    s.kind = "vendor";
    s.cls = 0xff;
    s.vendor = 0x0525;
    s.product = 0xa4a0;
    s.bcdDevice = 0x0318;
    s.iManufacturer = 1;
    s.iProduct = 2;
    s.iSerial = 3;
    s.languages = {LANG_EN, LANG_DE};
    s.strings = {{{LANG_EN, 1}, "Simulated Devices"},  {{LANG_EN, 2}, "Loopback"},
                 {{LANG_EN, 3}, "SIM0001"},            {{LANG_EN, 4}, "Loopback config"},
                 {{LANG_DE, 1}, "Simulierte Ger\u00e4te"}, {{LANG_DE, 2}, "Schleife \u20ac"},
                 {{LANG_DE, 3}, "SIM0001"},            {{LANG_DE, 4}, "Schleifenkonfiguration"}};
    // No names in sysfs: the server looks the ids up in its USB ID file.
    s.sysSerial = "SIM0001";
    SimConfig c;
    c.stringIndex = 4;
    c.maxPower = 250;
    c.interfaces = {
        iface(0, 0, 0xff, {{0x01, EP_BULK, 512, 0}, {0x81, EP_BULK, 512, 0}, {0x82, EP_INT, 8, 4}}),
        iface(1, 0, 0xff, {}),
        iface(1, 1, 0xff, {{0x83, EP_ISO, 1024, 1}, {0x03, EP_ISO, 1024, 1}}),
    };
    s.configs = {c};
    return s;
}

SimDeviceModel keyboard()
{
    SimDeviceModel s;
    s.kind = "keyboard";
    s.bcdUSB = 0x0110;
    s.maxPacket0 = 8;
    s.vendor = 0x046d;
    s.product = 0xc31c;
    s.bcdDevice = 0x6400;
    s.speed = "1.5";
    s.iManufacturer = 1;
    s.iProduct = 2;
    s.languages = {LANG_EN};
    s.strings = {{{LANG_EN, 1}, "Logitech"}, {{LANG_EN, 2}, "USB Keyboard"}};
    s.sysManufacturer = "Logitech";
    s.sysProduct = "USB Keyboard";
    SimConfig c;
    SimInterface kbd = iface(0, 0, 3, {{0x81, EP_INT, 8, 10}});
    kbd.subclass = 1;
    kbd.protocol = 1;
    kbd.kernelDriver = true;
    c.interfaces = {kbd};
    s.configs = {c};
    return s;
}

SimDeviceModel twoConfigs()
{
    SimDeviceModel s;
    s.kind = "twoconfig";
    s.cls = 2;
    s.vendor = 0x0525;
    s.product = 0xa4a1;
    s.speed = "12";
    s.bcdUSB = 0x0110;
    s.iManufacturer = 1;
    s.iProduct = 2;
    s.languages = {LANG_EN};
    s.strings = {{{LANG_EN, 1}, "Simulated Devices"}, {{LANG_EN, 2}, "Two Configurations"}};
    s.sysManufacturer = "Simulated Devices";
    s.sysProduct = "Two Configurations";
    SimConfig first;
    first.value = 1;
    first.interfaces = {iface(0, 0, 2, {{0x83, EP_INT, 16, 32}}), iface(1, 0, 10, {}),
                        iface(1, 1, 10, {{0x81, EP_BULK, 64, 0}, {0x02, EP_BULK, 64, 0}})};
    SimConfig second;
    second.value = 2;
    second.interfaces = {iface(0, 0, 0xff, {{0x81, EP_BULK, 64, 0}, {0x02, EP_BULK, 64, 0}})};
    s.configs = {first, second};
    return s;
}

SimDeviceModel hub()
{
    SimDeviceModel s;
    s.kind = "hub";
    s.cls = 9;
    s.protocol = 1;
    s.vendor = 0x0424;
    s.product = 0x2514;
    s.bcdDevice = 0x0b3b;
    SimConfig c;
    c.interfaces = {iface(0, 0, 9, {{0x81, EP_INT, 1, 12}})};
    s.configs = {c};
    return s;
}

SimDeviceModel superSpeed()
{
    SimDeviceModel s;
    s.kind = "superspeed";
    s.bcdUSB = 0x0320;
    s.maxPacket0 = 9;
    s.vendor = 0x0781;
    s.product = 0x5581;
    s.speed = "5000";
    s.iManufacturer = 1;
    s.iProduct = 2;
    s.iSerial = 3;
    s.languages = {LANG_EN};
    s.strings = {{{LANG_EN, 1}, " SanDisk"}, {{LANG_EN, 2}, " Ultra"}, {{LANG_EN, 3}, "4C530001"}};
    s.sysManufacturer = " SanDisk";
    s.sysProduct = " Ultra";
    s.sysSerial = "4C530001";
    SimConfig c;
    c.maxPower = 112;
    c.interfaces = {iface(0, 0, 8, {{0x81, EP_BULK, 1024, 0}, {0x02, EP_BULK, 1024, 0}})};
    s.configs = {c};
    return s;
}

// A device whose first configuration carries an interface descriptor of 5
// bytes and an endpoint that claims to run past the configuration's end.
SimDeviceModel malformed()
{
    SimDeviceModel s;
    s.kind = "malformed";
    s.cls = 0xff;
    s.vendor = 0x1234;
    s.product = 0x5678;
    s.sysManufacturer = "Broken";
    s.sysProduct = "Malformed Descriptors";
    s.raw = {0x12, 0x01, 0x00, 0x02, 0xff, 0x00, 0x00, 0x40, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
             // configuration: total length 23
             0x09, 0x02, 0x17, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
             // interface with bLength 5
             0x05, 0x04, 0x00, 0x00, 0x02,
             // endpoint with bLength 40
             0x28, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00};
    return s;
}

SimDeviceModel plainIds(uint16_t vendor, uint16_t product)
{
    SimDeviceModel s;
    char kind[32];
    snprintf(kind, sizeof kind, "ids:%04x:%04x", vendor, product);
    s.kind = kind;
    s.cls = 0xff;
    s.vendor = vendor;
    s.product = product;
    s.sysManufacturer = "Quirk";
    s.sysProduct = kind;
    SimConfig c;
    c.interfaces = {iface(0, 0, 0xff, {{0x81, EP_BULK, 512, 0}, {0x01, EP_BULK, 512, 0}})};
    s.configs = {c};
    return s;
}

void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

} // namespace

bool simDeviceModel(const std::string &kind, SimDeviceModel &out)
{
    if (kind == "vendor")
        out = vendorDevice();
    else if (kind == "keyboard")
        out = keyboard();
    else if (kind == "twoconfig")
        out = twoConfigs();
    else if (kind == "hub")
        out = hub();
    else if (kind == "superspeed")
        out = superSpeed();
    else if (kind == "malformed")
        out = malformed();
    else if (kind.rfind("ids:", 0) == 0 && kind.size() == 13 && kind[8] == ':') {
        const std::string vendorText = kind.substr(4, 4), productText = kind.substr(9, 4);
        char *end = nullptr;
        const unsigned long vendor = strtoul(vendorText.c_str(), &end, 16);
        if (*end)
            return false;
        const unsigned long product = strtoul(productText.c_str(), &end, 16);
        if (*end)
            return false;
        out = plainIds(uint16_t(vendor), uint16_t(product));
    } else
        return false;
    return true;
}

std::vector<uint8_t> SimDeviceModel::configDescriptor(size_t index) const
{
    std::vector<uint8_t> out;
    if (index >= configs.size())
        return out;
    const SimConfig &c = configs[index];
    uint8_t interfaces = 0;
    for (const auto &i : c.interfaces)
        if (i.alternate == 0)
            ++interfaces;
    out = {9, 2, 0, 0, interfaces, c.value, c.stringIndex, c.attributes, c.maxPower};
    for (const auto &i : c.interfaces) {
        out.insert(out.end(), {9, 4, i.number, i.alternate, uint8_t(i.endpoints.size()), i.cls, i.subclass,
                               i.protocol, i.stringIndex});
        if (i.cls == 3) // HID class descriptor
            out.insert(out.end(), {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00});
        for (const auto &e : i.endpoints) {
            out.insert(out.end(), {7, 5, e.address, e.attributes});
            put16(out, e.maxPacket);
            out.push_back(e.interval);
        }
    }
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
}

std::vector<uint8_t> SimDeviceModel::descriptors() const
{
    if (!raw.empty())
        return raw;
    std::vector<uint8_t> out = {18, 1};
    put16(out, bcdUSB);
    out.insert(out.end(), {cls, subclass, protocol, maxPacket0});
    put16(out, vendor);
    put16(out, product);
    put16(out, bcdDevice);
    out.insert(out.end(), {iManufacturer, iProduct, iSerial, uint8_t(configs.size())});
    for (size_t i = 0; i < configs.size(); ++i) {
        auto c = configDescriptor(i);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

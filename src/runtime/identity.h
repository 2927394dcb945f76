// What the device is: the product identity "/conf.d/product_params", the
// firmware identity "/conf.d/firmware_params" and the header of the installed
// software "/flash/software.bin". Read once before main; read-only afterwards
// (except the port count, which the variant fix-ups correct once at start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ProductParams {
    uint32_t product_id;
    uint32_t compat_id;
    uint32_t oem_id;
    char product_name[128];
    char default_name[128];
    uint8_t ethaddr0[8];
    uint32_t network_type;
    uint32_t phy0_addr;
    uint32_t software_id;
    uint32_t printer_ports;
    uint32_t countU;
    uint32_t countC;
    uint32_t countS;
    uint32_t countE;
    uint32_t usb_ports_phy;
    char device_types[128];
    uint32_t hw_major;
    uint32_t hw_minor;
    uint32_t hw_project;
    uint32_t year;
    uint32_t month;
    uint32_t serial_no;
    uint32_t fpga_compat_id;
    uint32_t fpga_compat_level;
    uint32_t creation_time;
    uint32_t gpio_hw_project;
    uint32_t usbtable_product_id;
};

struct FirmwareParams {
    uint32_t compatId;
    uint32_t compatLevel;
    uint32_t firmwareVersion;
    uint32_t creationTime;
};

struct SoftwareInfo {
    uint32_t compatId;
    uint32_t compatLevel;
    uint32_t softwareId;
    uint32_t version;
    uint32_t release;
    uint32_t subrelease;
    uint32_t creationTime;
};

extern ProductParams productParams;
extern FirmwareParams firmwareParams;
extern SoftwareInfo softwareInfoRecord;

// compat_id bits of the WLAN family and of IPv6 hardware.
constexpr uint32_t COMPAT_WLAN_MASK = 0x4405a02;
constexpr uint32_t COMPAT_IPV6 = 0x80;

constexpr size_t IDENTITY_LINE_MAX = 1023;
constexpr size_t SOFTWARE_HEADER_SIZE = 128;

// Each clears the record and fills it from its file under the appliance
// root; 1 when the file was read, 0 when it was missing (record all zero).
int readProductParams(ProductParams &record);
int readFirmwareParams(FirmwareParams &record);
// 1 when a whole 128-byte header was read; otherwise the record is unchanged.
int readSoftwareInfo(SoftwareInfo &record);

// The file readers' bodies, for any stream and for one line (no line break).
void parseProductParams(ProductParams &record, FILE *in);
void parseFirmwareParams(FirmwareParams &record, FILE *in);
void applyProductLine(ProductParams &record, const char *line);
void applyFirmwareLine(FirmwareParams &record, const char *line);
void decodeSoftwareHeader(SoftwareInfo &record, const uint8_t header[SOFTWARE_HEADER_SIZE]);

// Fills the three process-wide records once, in the order product,
// software, firmware. Any static initialiser that needs them calls it first;
// later calls do nothing.
void loadIdentity();

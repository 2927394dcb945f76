#include "net/mac_address.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const uint8_t macVendorPrefix[3] = {0x02, 0x4b, 0x7e};

void macCopy(uint8_t *destination, const uint8_t *source)
{
    memmove(destination, source, 6);
}

int macParse(uint8_t *mac, const char *text)
{
    if (!text)
        return 0;
    unsigned values[6];
    uint8_t parsed[6];
    int count = sscanf(text, "%x:%x:%x:%x:%x:%x", &values[0], &values[1], &values[2], &values[3], &values[4],
                       &values[5]);
    if (count == 6) {
        for (int i = 0; i < 6; ++i)
            parsed[i] = uint8_t(values[i]);
    } else if (count == 3) {
        memcpy(parsed, macVendorPrefix, 3);
        for (int i = 0; i < 3; ++i)
            parsed[3 + i] = uint8_t(values[i]);
    } else {
        return 0;
    }
    const int changed = memcmp(mac, parsed, 6) != 0;
    memcpy(mac, parsed, 6);
    return changed;
}

int macToText(const uint8_t *mac, char *buffer)
{
    return snprintf(buffer, MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                    mac[5]);
}

void macPrint(const uint8_t *mac, FILE *stream)
{
    char text[MAC_TEXT_SIZE];
    macToText(mac, text);
    fputs(text, stream);
}

const char *macText(const uint8_t *mac)
{
    static char text[MAC_TEXT_SIZE];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

void multicastMac(uint8_t *destination, uint32_t groupNetworkWord)
{
    uint8_t octets[4];
    memcpy(octets, &groupNetworkWord, 4);
    const uint8_t mac[6] = {0x01, 0x00, 0x5e, uint8_t(octets[1] & 0x7f), octets[2], octets[3]};
    memcpy(destination, mac, 6);
}

uint8_t *readHwAddress(uint8_t *destination, const char *interfaceName)
{
    memset(destination, 0, 6);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return destination;
    ifreq request{};
    snprintf(request.ifr_name, IFNAMSIZ, "%s", interfaceName ? interfaceName : "eth0");
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0)
        memcpy(destination, request.ifr_hwaddr.sa_data, 6);
    close(fd);
    return destination;
}

bool macEquals(const uint8_t *a, const uint8_t *b)
{
    return memcmp(a, b, 6) == 0;
}

bool macDiffers(const uint8_t *a, const uint8_t *b)
{
    return !macEquals(a, b);
}

bool macGreater(const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

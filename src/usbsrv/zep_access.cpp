#include "usbsrv/zep_access.h"

#include "net/connection.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "usbsrv/usb_device.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned long GPIO_PORT1_STATE = 0x80040aaf;

Param *portParam(const char *family, int port)
{
    return ptable.find(family, int(strlen(family)), uint32_t(port));
}

bool portIsOn(const char *family, int port)
{
    Param *p = portParam(family, port);
    return p && p->isOn();
}

// The access-control choice of the port ("---" when not found).
void accessChoice(int port, char *out, size_t size)
{
    Param *p = portParam("zep_accctrl_", port);
    out[0] = 0;
    if (!p || p->getTextAt(CHOICE_CURRENT, out, size - 1) <= 0)
        snprintf(out, size, "---");
    out[size - 1] = 0;
}

// The port's key text when the port asks for one, else null.
const char *portKey(int port)
{
    char choice[16];
    accessChoice(port, choice, sizeof choice);
    if (strcasecmp(choice, "key") != 0 && strcasecmp(choice, "keyids") != 0)
        return nullptr;
    auto *key = dynamic_cast<StringParam *>(portParam("zep_keyval_", port));
    if (!key)
        return nullptr;
    const char *text = key->getString();
    return text && *text ? text : nullptr;
}

int intParam(const char *family, int index, bool *found)
{
    auto *p = dynamic_cast<IntParam *>(ptable.find(family, int(strlen(family)), uint32_t(index)));
    *found = p != nullptr;
    return p ? p->get() : 0;
}

} // namespace

int portKeyCrypt(int port, uint32_t challenge, char out[14])
{
    const char *key = portKey(port);
    if (!key)
        return 0;
    zepShortKeyCrypt(key, challenge, out);
    return 1;
}

int portKeyHash(int port, uint32_t challenge, uint8_t out[ZEP_LONG_KEY_SIZE])
{
    const char *key = portKey(port);
    if (!key)
        return 0;
    zepLongKeyDigest(key, challenge, out);
    return 1;
}

int checkDeviceKey(int port, uint32_t challenge, bool longForm, const ZepKeyList &keys)
{
    char crypt[14];
    uint8_t digest[ZEP_LONG_KEY_SIZE];
    const int keyed = longForm ? portKeyHash(port, challenge, digest) : portKeyCrypt(port, challenge, crypt);
    if (!keyed)
        return 1;
    if (keys.count > ZEP_KEYLIST_MAX_KEYED)
        return 0;
    const ZepKeyEntry *entry = keys.find(port);
    if (!entry)
        return 0;
    return longForm ? memcmp(entry->key, digest, ZEP_LONG_KEY_SIZE) == 0
                    : memcmp(entry->key, crypt + 2, ZEP_SHORT_KEY_SIZE) == 0;
}

int deviceIdAllowed(int row, int port)
{
    Param *vendor = ptable.find("usb_vendid_", 11, uint32_t(row + 1));
    Param *product = ptable.find("usb_prodid_", 11, uint32_t(row + 1));
    auto *allowed = dynamic_cast<StringParam *>(portParam("zep_vendprodIDs_", port));
    if (!vendor || !product || !allowed)
        return 0;
    char v[16] = {}, p[16] = {}, ids[16];
    vendor->getText(v, sizeof v);
    product->getText(p, sizeof p);
    snprintf(ids, sizeof ids, "%s:%s", v, p);
    const char *list = allowed->getString();
    return list && strstr(list, ids) ? 1 : 0;
}

int portAccessAllowed(int row, int port)
{
    if (row < 0 || row >= deviceTableSize || port < 1 || port > USB_MAX_PORTS)
        return 0;
    char choice[16];
    accessChoice(port, choice, sizeof choice);
    if (strcasecmp(choice, "ids") == 0 || strcasecmp(choice, "keyids") == 0)
        return deviceIdAllowed(row, port);
    return 1;
}

int vlanMatches(int port, const ZepSession *session)
{
    if (!session || !session->connection)
        return 0;
    bool found = false;
    const int binding = intParam("zep_2vlan_", port, &found);
    if (!found || binding <= 0)
        return 1;
    const int32_t vlan = session->connection->vlanId;
    if (binding <= int(productParams.usb_ports_phy)) {
        const int id = intParam("ip4vlan_id_", binding, &found);
        return found ? vlan == id : vlan < 0;
    }
    return vlan < 0;
}

int portRequiresEncryption(int port)
{
    return portIsOn("zep_sec_", port) ? 1 : 0;
}

int sessionEncrypted(const ZepSession *session)
{
    return session && session->connection && session->connection->session ? 1 : 0;
}

int portPreReset(int port)
{
    return portIsOn("zep_prereset_", port) ? 1 : 0;
}

int port1Unavailable(int port)
{
    if (port != 1)
        return 0;
    uint32_t value = 1;
    if (gpioDevice.ioctlLocked(GPIO_PORT1_STATE, &value) < 0)
        return 0;
    return value == 0 ? 1 : 0;
}

std::vector<uint8_t> buildPortTagList(const ZepSession *session)
{
    std::vector<ZepPortTag> tags;
    for (int port = 1; port <= int(productParams.usb_ports_phy) && port <= USB_MAX_PORTS; ++port) {
        if (!vlanMatches(port, session))
            continue;
        auto *tag = dynamic_cast<StringParam *>(portParam("zep_tag_", port));
        const char *text = tag ? tag->getString() : nullptr;
        if (text && *text)
            tags.push_back({uint8_t(port), text});
    }
    return zepEncodePortTags(tags);
}

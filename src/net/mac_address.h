// MAC addresses: six bytes in transmission order, no owner, free functions.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MAC_TEXT_SIZE = 18;

void macCopy(uint8_t *destination, const uint8_t *source);
// 1 when a byte changed; "a:b:c" is the short form behind the vendor prefix.
int macParse(uint8_t *mac, const char *text);
int macToText(const uint8_t *mac, char *buffer); // buffer of MAC_TEXT_SIZE
void macPrint(const uint8_t *mac, FILE *stream);
const char *macText(const uint8_t *mac);        // upper case, static buffer
void multicastMac(uint8_t *destination, uint32_t groupNetworkWord);
uint8_t *readHwAddress(uint8_t *destination, const char *interfaceName);
bool macEquals(const uint8_t *a, const uint8_t *b);
bool macDiffers(const uint8_t *a, const uint8_t *b);
bool macGreater(const uint8_t *a, const uint8_t *b);

// The fixed prefix of the short form.
extern const uint8_t macVendorPrefix[3];

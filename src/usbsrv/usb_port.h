// What happens at a port around the protocol: power-off timers, use
// counters and LEDs, the device-row parameters and the plug, removal, use
// and release events.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint64_t portPowerTimers[20];
extern int portUseCounters[20];
extern int portUseCount; // products with one LED: clients on any port

// Products with one LED per port.
bool hasPortLeds(int productId);
bool productHasFeature(uint32_t feature);

// Port index 0..19 off for `ticks`; the supervision loop switches it on.
void portPowerOff(int portIndex, int64_t ticks);
void portPowerTick();
void clearPortUseCounters();

void devicePluggedStatus(int row);
void deviceRemovedStatus(int row);
void portOccupied(int row, const char *clientName);
void portReleased(int row);

// The administrator's disconnect: releases the port's rows, marks them for
// the deferred reset and tells their owners (ZEP_PORT_DISCONNECTED).
int disconnectPort(int port);

// Client name for usb_owner_: printable ASCII only, at most 31 characters.
void sanitizeClientName(const char *in, char *out, size_t size);

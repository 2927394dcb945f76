// Hardware variants: one program serves a family of boards. At start the
// product identity decides the feature bits in `sw_features`, corrects the
// port count of a few boards and disables every parameter the board cannot
// use. The templates ask for features by name and for identity values by key.
#pragma once

#include <cstddef>
#include <cstdint>

class ParamTable;

// Once, right after the parameter file is loaded and before anything reads
// features.
void setRuntimeEnv(ParamTable &table);

// The feature bits `sw_features` holds (0 before setRuntimeEnv).
uint32_t swFeatures();

// For templates: true when the named feature (a prefix, any case) is there.
bool hasFeature(const char *name);
bool hasPortSwitch();
bool hasAccessControl();
bool hasIp4Vlan();
bool hasEmail();
bool hasPortCompat();
bool hasWlan();
bool hasSyslog(); // always false: the syslog settings are not changeable at run time

// Identity values by key as text; the length written (snprintf). An unknown
// key gives " -- 2Do --".
int productInfo(const char *key, char *buffer, size_t size);
int softwareInfo(const char *key, char *buffer, size_t size);
int firmwareInfo(const char *key, char *buffer, size_t size);

// The memory-card mirror of the files under "/flash": while the card is
// usable and `autoSync` is on, changed certificate files are copied to the
// card, next to the parameter copy and the boot log.
#pragma once

// Copies one file under "/flash" (an appliance path) to the same place
// below "/var/slot1" and rewrites the boot log there. 1 when copied; 0 when
// the product has no card slot, `autoSync` is off, the card is not ready
// or the copy failed.
int mirrorToCard(const char *path);

// Mirrors every certificate, key and hashed CA file; 1 when done or not
// needed, 0 at the first copy that fails.
int mirrorCertsToCard();

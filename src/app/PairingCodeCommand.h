#pragma once

#include <QString>

#include <cstdio>

namespace vantrel {

class Preferences;

// What to do with the code on the phone, in one line: open the companion's address or
// scan the code with the camera; without an address, scan it from the page or type it.
QString pairingHint(const QString &companionUrl);

// `vantrel-monitor --pairing-code`: prints the stored pairing code once, its QR code
// drawn with half blocks (the companion's link with the code when its address is set,
// else the bare code), a one-line hint and, while no database is set, a line saying
// the phone mirror is off, to `out`. With no code stored yet it
// creates and stores one, as the pairing window's first opening does. This output
// is the user's request, not a diagnostic: the code never goes through the log.
// `anotherCopyRunning`: a running program mirrors to the code it made; while none is
// stored, one made here would never be mirrored to, so it says so and makes none
// (exit status 1). Returns the exit status.
int printPairingCode(Preferences &preferences, std::FILE *out, bool colours, bool anotherCopyRunning);

} // namespace vantrel

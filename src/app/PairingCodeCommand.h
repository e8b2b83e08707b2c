#pragma once

#include <cstdio>

namespace vantrel {

class Preferences;

// `vantrel-monitor --pairing-code`: prints the stored pairing code once, its QR code
// drawn with half blocks, and a one-line hint, to `out`. With no code stored yet it
// creates and stores one, as the pairing window's first opening does. This output
// is the user's request, not a diagnostic: the code never goes through the log.
// `anotherCopyRunning`: a running program mirrors to the code it started with.
// Returns the exit status.
int printPairingCode(Preferences &preferences, std::FILE *out, bool colours, bool anotherCopyRunning);

} // namespace vantrel

#pragma once

#include <QString>
#include <QStringList>

namespace vantrel {

// The QR code of `text` (error correction M, quiet zone of 4 modules) drawn with
// Unicode half blocks, two module rows per line: the glyphs' ink ("▀", "▄", "█") is
// the dark modules, a space the light ones. With `colours`, every line sets black ink
// on a white background and resets at its end, so the code reads the same on a dark
// and on a light terminal. Empty when the text cannot be encoded.
QStringList qrCodeLines(const QString &text, bool colours);

} // namespace vantrel

#pragma once

#include <QImage>
#include <QString>

namespace vantrel {

// QR code (ISO/IEC 18004, error correction M, 8-bit mode, version chosen by
// the encoder) of text's UTF-8 bytes, nothing added. Every module is
// modulePixels x modulePixels; a white quiet zone of quietZoneModules
// surrounds the symbol. Dark modules are black, light ones white.
// A null image when the text cannot be encoded (empty, or too long).
QImage makeQrCodeImage(const QString &text, int modulePixels = 10, int quietZoneModules = 4);

} // namespace vantrel

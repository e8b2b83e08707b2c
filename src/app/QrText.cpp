/*
 * Draws a QR code as lines of text by reading a one-pixel-per-module image two rows at a time.
 */
#include "QrText.h"

#include "QrCode.h"

namespace vantrel {

QStringList qrCodeLines(const QString &text, bool colours)
{
    const QImage image = makeQrCodeImage(text, 1, 4);
    if (image.isNull())
        return {};
    // The smallest symbol gives 21 + 8 = 29 rows, so the 15th line asks for row 29, which is
    // outside the image and must not reach pixel().
    const auto dark = [&image](int x, int y) { return y < image.height() && qGray(image.pixel(x, y)) < 128; };
    QStringList lines;
    for (int y = 0; y < image.height(); y += 2) {
        QString line = colours ? QStringLiteral("\x1b[30;47m") : QString();
        for (int x = 0; x < image.width(); ++x) {
            const bool top = dark(x, y);
            const bool bottom = dark(x, y + 1); // past the last row: light, like the quiet zone
            line += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(' ');
        }
        if (colours)
            line += QStringLiteral("\x1b[0m");
        lines.append(line);
    }
    return lines;
}

} // namespace vantrel

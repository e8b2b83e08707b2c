/*
 * Turns text into a greyscale QR image: libqrencode lays out the modules, and the loops here paint
 * each dark one as a square block of pixels.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace vantrel {

QImage makeQrCodeImage(const QString &text, int modulePixels, int quietZoneModules)
{
    if (modulePixels < 1 || quietZoneModules < 0)
        return {};
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return {};
    // Version 0: the encoder picks the smallest symbol that holds the bytes.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};

    // With the defaults, a 21-module symbol gives 21 + 2 * 4 = 29 modules and a side of 290
    // pixels.
    const int modules = code->width + 2 * quietZoneModules;
    const int side = modules * modulePixels;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull())
        return {};
    // White covers the quiet zone and the light modules at once, so the loops below paint nothing
    // but dark ones.
    image.fill(0xFF);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each libqrencode cell: 1 = dark module.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            const int left = (x + quietZoneModules) * modulePixels;
            const int top = (y + quietZoneModules) * modulePixels;
            for (int row = top; row < top + modulePixels; ++row)
                std::fill_n(image.scanLine(row) + left, modulePixels, uchar(0));
        }
    }
    return image;
}

} // namespace vantrel

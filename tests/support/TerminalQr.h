#pragma once

// Reads a QR code drawn with half blocks in a terminal the way a phone would: the
// text is painted back into an image (ink dark, spaces light, colour codes dropped)
// and decoded by zbarimg (zbar-tools).

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace vantrel::test {

inline QImage paintTerminalQr(const QStringList &lines, int modulePixels = 6)
{
    static const QRegularExpression colourCodes(QStringLiteral("\x1b\\[[0-9;]*m"));
    QStringList cells;
    int width = 0;
    for (const QString &line : lines) {
        cells.append(QString(line).remove(colourCodes));
        width = std::max(width, int(cells.last().size()));
    }
    QImage image(width * modulePixels, int(cells.size()) * 2 * modulePixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int row = 0; row < cells.size(); ++row) {
        for (int column = 0; column < cells[row].size(); ++column) {
            const QChar c = cells[row][column];
            const bool top = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
            for (int half = 0; half < 2; ++half) {
                if (!(half == 0 ? top : bottom))
                    continue;
                for (int y = 0; y < modulePixels; ++y)
                    for (int x = 0; x < modulePixels; ++x)
                        image.setPixel(column * modulePixels + x, (row * 2 + half) * modulePixels + y, qRgb(0, 0, 0));
            }
        }
    }
    return image;
}

// The decoded text, or an empty string when zbarimg finds no code.
inline QString decodeTerminalQr(const QStringList &lines, const QString &pngPath)
{
    if (!paintTerminalQr(lines).save(pngPath, "PNG"))
        return {};
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), pngPath});
    if (!zbar.waitForFinished(30000) || zbar.exitCode() != 0)
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace vantrel::test

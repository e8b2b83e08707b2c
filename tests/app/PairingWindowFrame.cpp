// Renders the real pairing window for a code, offscreen, as one camera frame: a Y4M
// file (4:2:0) that Chromium's fake camera plays in a loop, so that a browser test can
// scan the window as a phone would. Also writes a PNG beside it for a person to see.
//
//   pairing_window_frame CODE OUT.y4m [COMPANION_URL]
//
// With COMPANION_URL the window is the one a user with that address set sees: its QR
// code holds the companion's link with the code.
#include "PairingCodeView.h"

#include <QApplication>
#include <QFile>
#include <QImage>

#include <cstdio>

namespace {

// BT.601 full range, as the "C420jpeg" tag says.
int clampByte(double v) { return v < 0 ? 0 : v > 255 ? 255 : int(v + 0.5); }

QByteArray toY4m(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    const int width = image.width() & ~1;
    const int height = image.height() & ~1;
    QByteArray frame = QByteArrayLiteral("YUV4MPEG2 W") + QByteArray::number(width) + " H" + QByteArray::number(height)
        + " F30:1 Ip A1:1 C420jpeg\nFRAME\n";
    QByteArray y(width * height, 0), u(width * height / 4, 0), v(width * height / 4, 0);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const QRgb p = image.pixel(col, row);
            y[row * width + col] = char(clampByte(0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p)));
        }
    for (int row = 0; row < height; row += 2)
        for (int col = 0; col < width; col += 2) {
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const QRgb p = image.pixel(col + dx, row + dy);
                    r += qRed(p) / 4.0;
                    g += qGreen(p) / 4.0;
                    b += qBlue(p) / 4.0;
                }
            const int at = (row / 2) * (width / 2) + col / 2;
            u[at] = char(clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b));
            v[at] = char(clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b));
        }
    return frame + y + u + v;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: pairing_window_frame CODE OUT.y4m [COMPANION_URL]\n");
        return 64;
    }
    vantrel::PairingCodeView view(QString::fromUtf8(argv[1]), nullptr, argc == 4 ? QString::fromUtf8(argv[3]) : QString());
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    view.show();
    QApplication::processEvents();
    const QImage shot = view.grab().toImage();
    const QString out = QString::fromLocal8Bit(argv[2]);
    QFile file(out);
    if (shot.isNull() || !file.open(QIODevice::WriteOnly) || file.write(toY4m(shot)) < 0) {
        std::fprintf(stderr, "pairing_window_frame: could not write %s\n", argv[2]);
        return 1;
    }
    shot.save(out + QStringLiteral(".png"));
    return 0;
}

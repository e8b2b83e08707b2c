#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class QPushButton;

namespace vantrel {

// The pairing window: the code as a QR code and as large text, where to open
// the web companion (when the build names it), three instructions and a
// "Copy Code" button. It shows the code it was opened with
// and never changes afterwards.
//
// Always a top-level window (also with a parent), 400 x 500, not resizable,
// kept above other windows, centred on its screen. It deletes itself when
// closed, so an owner should hold it in a QPointer; closing it never quits the
// application as long as quitOnLastWindowClosed is false.
class PairingCodeView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 500;
    static constexpr int kQrSide = 250;

    // companionUrl: the web companion's address, shown as "Or open <url> on any
    // phone" under the code; empty: no such line.
    explicit PairingCodeView(const QString &code, QWidget *parent = nullptr,
                             const QString &companionUrl = builtCompanionUrl());

    // The build's VANTREL_COMPANION_URL.
    static QString builtCompanionUrl();

    QString code() const { return m_code; }
    // The QR symbol as rendered (10 pixels a module, white quiet zone); null
    // when none could be made, and then qrWidget() is nullptr.
    QImage qrImage() const { return m_qrImage; }
    QWidget *qrWidget() const { return m_qrWidget; } // object name "qrCode"
    QPushButton *copyButton() const { return m_copyButton; } // object name "copyCodeButton"

    // Show, raise and give it the keyboard focus.
    void present();

public slots:
    // Empties the clipboard, then puts exactly the code on it as plain text.
    void copyCode();

private:
    void centreOnScreen();

    QString m_code;
    QImage m_qrImage;
    QWidget *m_qrWidget = nullptr;
    QPushButton *m_copyButton = nullptr;
};

} // namespace vantrel

#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class QPushButton;
class QTimer;

namespace vantrel {

// The pairing window: the QR code, the code as large text, what to do on the phone
// with the web companion, and a "Copy Code" button. It shows the code and settings it
// was opened with; its owner opens a new one in its place when they change.
//
// With the companion's address the QR code holds the link "<address>#code=<code>",
// which a phone's camera app opens as the page, already paired; without one it holds
// the bare code, which the page's own scanner reads.
//
// Always a top-level window (also with a parent), 400 pixels wide, at least 500 high
// (more only when a long address needs the room), not resizable, centred on its
// screen, an ordinary window that others may cover. It deletes itself when closed,
// so an owner should hold it in a QPointer; closing it never quits the application as
// long as quitOnLastWindowClosed is false.
class PairingCodeView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 500;
    static constexpr int kQrSide = 250;
    // How long the copy button says it copied.
    static constexpr int kCopiedFeedbackMs = 2000;

    // companionUrl: the web companion's address (empty: none set). mirrorOff: no
    // database is set, which the window says above the code. notificationsOff: desktop
    // notifications are off, which the window says with where to switch them on.
    explicit PairingCodeView(const QString &code, QWidget *parent = nullptr, const QString &companionUrl = QString(),
                             bool mirrorOff = false, bool notificationsOff = false);

    QString code() const { return m_code; }
    // What the QR symbol holds: the link or the bare code.
    QString qrText() const { return m_qrText; }
    // The QR symbol as rendered (10 pixels a module, white quiet zone); null
    // when none could be made, and then qrWidget() is nullptr.
    QImage qrImage() const { return m_qrImage; }
    QWidget *qrWidget() const { return m_qrWidget; } // object name "qrCode"
    QPushButton *copyButton() const { return m_copyButton; } // object name "copyCodeButton"

    // Show, raise and give it the keyboard focus.
    void present();

public slots:
    // Empties the clipboard, then puts exactly the code on it as plain text; the
    // button says "Copied" for a moment.
    void copyCode();

private:
    void centreOnScreen();

    QString m_code;
    QString m_qrText;
    QImage m_qrImage;
    QWidget *m_qrWidget = nullptr;
    QPushButton *m_copyButton = nullptr;
    QTimer *m_copiedTimer = nullptr;
};

} // namespace vantrel

#include "PairingCodeCommand.h"

#include "PairingCodeManager.h"
#include "QrText.h"

namespace vantrel {

int printPairingCode(Preferences &preferences, std::FILE *out, bool colours, bool anotherCopyRunning)
{
    const bool existed = preferences.string(PreferenceKey::PairingCode).has_value();
    PairingCodeManager::install(preferences);
    const QString code = PairingCodeManager::shared().getPairingCode();

    QString text = QStringLiteral("Pairing code: ") + code + QLatin1Char('\n');
    for (const QString &line : qrCodeLines(code, colours))
        text += line + QLatin1Char('\n');
    if (!existed && anotherCopyRunning)
        text += QStringLiteral("New code: restart Vantrel Monitor so that it mirrors to it, then scan it.\n");
    else
        text += QStringLiteral("Scan the QR code with the companion app, or type the code in.\n");
    const QByteArray bytes = text.toUtf8();
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out) == size_t(bytes.size());
    return std::fflush(out) == 0 && written ? 0 : 1;
}

} // namespace vantrel

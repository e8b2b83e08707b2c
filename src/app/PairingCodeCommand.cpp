#include "PairingCodeCommand.h"

#include "MenuModel.h"
#include "PairingCodeManager.h"
#include "PhoneAddresses.h"
#include "QrText.h"

namespace vantrel {

QString pairingHint(const QString &companionUrl)
{
    if (companionUrl.isEmpty())
        return QStringLiteral("Open the companion page on your phone and tap “Scan QR code”, or type the code in.");
    return QStringLiteral("Open ") + companionUrl + QStringLiteral(" on your phone, or scan this code with its camera.");
}

int printPairingCode(Preferences &preferences, std::FILE *out, bool colours, bool anotherCopyRunning)
{
    const bool existed = preferences.string(PreferenceKey::PairingCode).has_value();
    if (!existed && anotherCopyRunning) {
        // The running copy mirrors to a code of its own, made but maybe not saved yet (a
        // full disk): another one made here would be shown, and never mirrored to.
        const QByteArray text = QStringLiteral(
            "Vantrel Monitor is running, and its pairing code is not saved yet: show it with Settings → Show "
            "Pairing Code, or try again in a minute.\n").toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), out);
        std::fflush(out);
        return 1;
    }
    PairingCodeManager::install(preferences);
    const QString code = PairingCodeManager::shared().getPairingCode();
    const QString companion = companionAddress(preferences).url;

    QString text = QStringLiteral("Pairing code: ") + code + QLatin1Char('\n');
    // With the companion's address a phone's camera app opens the page already paired.
    for (const QString &line : qrCodeLines(pairingLink(companion, code), colours))
        text += line + QLatin1Char('\n');
    text += pairingHint(companion) + QLatin1Char('\n');
    if (!databaseAddress(preferences).isSet())
        text += phoneMirrorOffText() + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out) == size_t(bytes.size());
    return std::fflush(out) == 0 && written ? 0 : 1;
}

} // namespace vantrel

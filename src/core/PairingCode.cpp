/*
 * Makes and checks pairing codes and database keys. Randomness comes in through a RandomSource:
 * drawBelow() takes whole words from next64() for the letters and digits, while randomUuidText()
 * takes bytes from fill() for the hexadecimal tail. The two checks at the end look at text alone
 * and draw nothing.
 */
#include "PairingCode.h"

#include <QRandomGenerator>

#include <cstring>

namespace vantrel {

void RandomSource::fill(void *buffer, std::size_t size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        // Each word serves up to eight bytes and the rest of the last one is dropped, so the 16
        // bytes of a UUID cost two words.
        const std::uint64_t word = next64();
        const std::size_t take = size < sizeof word ? size : sizeof word;
        std::memcpy(out, &word, take);
        out += take;
        size -= take;
    }
}

std::uint64_t SystemRandomSource::next64()
{
    return QRandomGenerator::system()->generate64();
}

void SystemRandomSource::fill(void *buffer, std::size_t size)
{
    // Whole 32-bit words from the system's secure generator, then the tail.
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const quint32 word = QRandomGenerator::system()->generate();
        const std::size_t take = size < sizeof word ? size : sizeof word;
        std::memcpy(out, &word, take);
        out += take;
        size -= take;
    }
}

RandomSource &systemRandomSource()
{
    // A local static is built once, on the first call, even when several threads make that call
    // together.
    static SystemRandomSource source;
    return source;
}

std::uint64_t drawBelow(RandomSource &random, std::uint64_t n)
{
    // Zero would divide by zero below; for 1 the result is fixed, so no word is drawn.
    if (n <= 1)
        return 0;
    // 2^64 mod n, computed in 64-bit arithmetic as (2^64 - n) mod n.
    const std::uint64_t threshold = (std::uint64_t(0) - n) % n;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(random.next64()) * n;
        // For n = 10 the threshold is 6: a product whose low half is 0 to 5 is redrawn. A power of
        // two gives 0 and never redraws.
        if (static_cast<std::uint64_t>(product) >= threshold)
            return static_cast<std::uint64_t>(product >> 64);
    }
}

QString randomUuidText(RandomSource &random)
{
    unsigned char bytes[16];
    random.fill(bytes, sizeof bytes);
    // The mask keeps the low four random bits: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += QLatin1Char('-');
        text += QLatin1Char(digits[bytes[i] >> 4]);
        text += QLatin1Char(digits[bytes[i] & 0x0F]);
    }
    return text;
}

QString generatePairingCode(RandomSource &random)
{
    // The order of draws matters to a scripted source: three letters, three digits, then the 16
    // bytes of a UUID.
    QString code;
    code.reserve(16);
    for (int i = 0; i < 3; ++i)
        code += QChar(char16_t(u'A' + drawBelow(random, 26)));
    code += QLatin1Char('-');
    for (int i = 0; i < 3; ++i)
        code += QChar(char16_t(u'0' + drawBelow(random, 10)));
    code += QLatin1Char('-');
    // The first group of a v4 UUID holds no fixed bits, so all 32 are random.
    code += randomUuidText(random).left(8).toLower();
    return code;
}

bool isWellFormedPairingCode(const QString &text)
{
    // Checked first, because the loop reads 16 positions without looking at the length again.
    if (text.size() != 16)
        return false;
    for (int i = 0; i < 16; ++i) {
        // Compared by code unit against ASCII ranges, so digits of other scripts fail, as do
        // upper-case hexadecimal letters.
        const char16_t c = text.at(i).unicode();
        bool ok = false;
        if (i < 3)
            ok = c >= u'A' && c <= u'Z';
        else if (i == 3 || i == 7)
            ok = c == u'-';
        else if (i < 7)
            ok = c >= u'0' && c <= u'9';
        else
            ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        if (!ok)
            return false;
    }
    return true;
}

bool isValidDatabaseKey(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'.':
        case u'$':
        case u'#':
        case u'[':
        case u']':
        case u'/':
            return false;
        default:
            // C0 controls, DEL and the C1 range.
            if (c.category() == QChar::Other_Control)
                return false;
        }
    }
    return true;
}

} // namespace vantrel

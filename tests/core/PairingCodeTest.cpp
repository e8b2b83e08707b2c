/*
 * Checks pairing codes from the single random draw up to the finished text. The draw tests feed
 * hand-built 64-bit words through a scripted source, so both the result and the number of words
 * read are exact. A seeded source then checks the spread of the draws, and the system source
 * checks whole codes. The helpers work back from the wanted product of word and n, because a draw
 * takes its result from the high half of that product and decides on a redraw from the low half.
 */
#include "SeededRandom.h"
#include "PairingCode.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cstring>
#include <deque>
#include <random>
#include <utility>

using namespace vantrel;
using vantrel::testing::SeededSource;

namespace {

using u128 = unsigned __int128;

// Hands out the scripted words in order; running dry is a test failure.
class ScriptedSource final : public RandomSource
{
public:
    explicit ScriptedSource(std::deque<std::uint64_t> words) : m_words(std::move(words)) {}
    std::uint64_t next64() override
    {
        // A dry read returns zero without raising consumed, so the count covers scripted words
        // only.
        if (m_words.empty()) {
            ADD_FAILURE() << "random source ran dry";
            return 0;
        }
        const std::uint64_t word = m_words.front();
        m_words.pop_front();
        ++consumed;
        return word;
    }
    int consumed = 0;

private:
    std::deque<std::uint64_t> m_words;
};

// A word whose product with n has the given low 64 bits; also returns the
// high 64 bits (the draw's result if accepted).
std::pair<std::uint64_t, std::uint64_t> wordWithLowBits(std::uint64_t n, std::uint64_t low)
{
    // Tries each possible result until high * 2^64 + low divides by n. For n = 26 and low 16 that
    // is high = 12, since 2^64 leaves 16 mod 26 and 12 * 16 + 16 = 208 = 8 * 26. With an even n an
    // odd low has no solution. As high stays below n, the quotient fits in 64 bits.
    for (std::uint64_t high = 0; high < n; ++high) {
        const u128 product = (u128(high) << 64) + low;
        if (product % n == 0)
            return {std::uint64_t(product / n), high};
    }
    ADD_FAILURE() << "no word gives low bits " << low << " for n = " << n;
    return {0, 0};
}

// A word that is accepted and yields k.
std::uint64_t wordFor(std::uint64_t n, std::uint64_t k)
{
    // Aims at the middle of k's range: times n, the word has k as its high half and a low half
    // less than n short of 2^63, far above the redraw threshold. k must be below n, or the
    // quotient no longer fits in 64 bits.
    return std::uint64_t(((u128(k) << 64) + (u128(1) << 63)) / n);
}

} // namespace

TEST(PairingCode, DrawRedrawsExactlyWhileLowBitsAreBelowThreshold)
{
    struct Case
    {
        std::uint64_t n;
        std::vector<std::uint64_t> rejectedLows;
        std::uint64_t acceptedLow;
    };
    // The threshold is 2^64 mod n: 16 for 26 and 6 for 10. Products of an even n have even low
    // halves, so 14 and 4 are the largest rejected ones, and 16 and 6 sit exactly on the
    // threshold. A comparison that is off by one fails here.
    const Case cases[] = {
        {26, {0}, 16},        // a zero word is below the threshold too
        {26, {14, 2, 0}, 16}, // 16 itself is accepted
        {26, {}, 24},
        {10, {0, 4}, 6},
        {10, {2}, 8},
    };
    for (const Case &c : cases) {
        std::deque<std::uint64_t> words;
        for (std::uint64_t low : c.rejectedLows)
            words.push_back(wordWithLowBits(c.n, low).first);
        const auto [accepted, expected] = wordWithLowBits(c.n, c.acceptedLow);
        words.push_back(accepted);
        words.push_back(wordFor(c.n, 1)); // must stay unread
        ScriptedSource source(words);
        EXPECT_EQ(drawBelow(source, c.n), expected) << "n = " << c.n << ", accepted low " << c.acceptedLow;
        EXPECT_EQ(source.consumed, int(c.rejectedLows.size()) + 1) << "n = " << c.n;
    }
}

TEST(PairingCode, DrawTakesTheHighBitsOfTheProduct)
{
    for (std::uint64_t n : {26u, 10u}) {
        // The largest word times n is n * 2^64 - n, whose high half is n - 1. A draw by remainder
        // would fail: that word mod 26 is 15, not 25.
        ScriptedSource source({~std::uint64_t(0), wordFor(n, 0), wordFor(n, n / 2)});
        EXPECT_EQ(drawBelow(source, n), n - 1);
        EXPECT_EQ(drawBelow(source, n), 0u);
        EXPECT_EQ(drawBelow(source, n), n / 2);
    }
}

TEST(PairingCode, DrawsCoverTheRangeEvenly)
{
    // The fixed seed repeats the same draws on each run, so the statistical limit below does not
    // fail now and then by chance.
    SeededSource source(20240611);
    for (std::uint64_t n : {26u, 10u}) {
        const int perBucket = 2000;
        std::vector<int> counts(n, 0);
        for (std::uint64_t i = 0; i < n * perBucket; ++i) {
            const std::uint64_t value = drawBelow(source, n);
            // Stops the test before an out-of-range value could index past counts.
            ASSERT_LT(value, n);
            ++counts[value];
        }
        double chiSquare = 0;
        // Each bucket adds its squared deviation over the expected 2000, so a count of 2100 adds
        // 10000 / 2000 = 5.
        for (int count : counts)
            chiSquare += double(count - perBucket) * (count - perBucket) / perBucket;
        // Far above the 0.1 % critical values (52.6 for 25, 27.9 for 9 degrees of freedom).
        EXPECT_LT(chiSquare, n == 26 ? 52.6 : 27.9) << "n = " << n;
    }
}

TEST(PairingCode, CodeIsBuiltFromTheDrawsAndTheUuidsFirstGroup)
{
    const std::uint64_t uuidHead = 0x0123456789abcdefULL;
    // 25, 0 and 16 become Z, A and Q, and the digits 0, 0, 7 keep their leading zeros. None of
    // these six words is redrawn, which leaves the last two for the UUID and makes eight in all.
    ScriptedSource source({wordFor(26, 25), wordFor(26, 0), wordFor(26, 16), wordFor(10, 0), wordFor(10, 0),
                           wordFor(10, 7), uuidHead, 0});
    unsigned char head[4];
    std::memcpy(head, &uuidHead, sizeof head); // the UUID's first bytes, in memory order
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(head), 4).toHex());

    const QString code = generatePairingCode(source);
    EXPECT_EQ(code, QStringLiteral("ZAQ-007-") + hex);
    EXPECT_EQ(source.consumed, 8);
}

TEST(PairingCode, UuidTextCarriesVersionAndVariant)
{
    // The version digit is replaced by 4, while the variant digit keeps its two low bits behind a
    // leading 10: 0000 becomes 1000, or 8, and 1111 becomes 1011, or b.
    const std::pair<std::uint64_t, const char *> cases[] = {
        {0, "00000000-0000-4000-8000-000000000000"},
        {~std::uint64_t(0), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
    };
    for (const auto &[word, expected] : cases) {
        ScriptedSource source({word, word});
        EXPECT_EQ(randomUuidText(source), QString::fromLatin1(expected));
    }
    const QString uuid = randomUuidText(systemRandomSource());
    ASSERT_EQ(uuid.size(), 36);
    EXPECT_EQ(uuid.at(14), QLatin1Char('4'));
    EXPECT_TRUE(QStringLiteral("89ab").contains(uuid.at(19))) << uuid.toStdString();
}

TEST(PairingCode, ManySystemCodesAreWellFormedDistinctAndUseEveryCharacter)
{
    // Enough codes for 9000 letters, 9000 digits and 24000 hex digits, so with an even source a
    // missing character or a repeated code is practically impossible.
    const int count = 3000;
    QSet<QString> codes;
    QSet<QChar> letters, digits, hex;
    for (int i = 0; i < count; ++i) {
        const QString code = generatePairingCode(systemRandomSource());
        ASSERT_TRUE(isWellFormedPairingCode(code)) << code.toStdString();
        ASSERT_TRUE(isValidDatabaseKey(code)) << code.toStdString();
        codes.insert(code);
        // Positions 3 and 7 hold the hyphens, so the three loops step over them.
        for (int p = 0; p < 3; ++p)
            letters.insert(code.at(p));
        for (int p = 4; p < 7; ++p)
            digits.insert(code.at(p));
        for (int p = 8; p < 16; ++p)
            hex.insert(code.at(p));
    }
    EXPECT_EQ(codes.size(), count);
    EXPECT_EQ(letters.size(), 26);
    EXPECT_EQ(digits.size(), 10);
    EXPECT_EQ(hex.size(), 16);
}

TEST(PairingCode, WellFormedCodeCheck)
{
    const std::pair<const char *, bool> cases[] = {
        {"ABC-123-0f3a9c1e", true},  {"ZZZ-000-00000000", true}, {"abc-123-0f3a9c1e", false},
        {"ABC-123-0F3A9C1E", false}, {"ABC-123-0f3a9c1", false}, {"ABC-123-0f3a9c1e0", false},
        {"ABC_123-0f3a9c1e", false}, {"AB1-123-0f3a9c1e", false}, {"ABC-12a-0f3a9c1e", false},
        {"ABC-123-0f3a9c1g", false}, {"", false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(isWellFormedPairingCode(QString::fromUtf8(text)), expected) << text;
}

TEST(PairingCode, DatabaseKeyCheck)
{
    // The texts are QString because a NUL would end a C string and turn that case into the empty
    // one. This check is looser than the pairing format: spaces and accented letters pass, while
    // control characters fail, including those at 0x7f and 0x85.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("ABC-123-0f3a9c1e"), true},
        {QStringLiteral("any text with spaces"), true},
        {QStringLiteral("ünïcødé-_~!@%^&*()"), true},
        {QString(), false},
        {QStringLiteral("a.b"), false},
        {QStringLiteral("a$b"), false},
        {QStringLiteral("a#b"), false},
        {QStringLiteral("a[b"), false},
        {QStringLiteral("a]b"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("\t"), false},
        {QString(QChar(0)), false},
        {QStringLiteral("a\u007f"), false},
        {QStringLiteral("a\u0085"), false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(isValidDatabaseKey(text), expected) << text.toStdString();
}

/*
 * Checks when a pairing code is created, kept or replaced under the "pairingCode" key of a
 * preferences store. All tests but the last build a fixture first and a manager on top of it, then
 * compare three views of the same event: the stored value, the getter's answer and the codes the
 * handler was told. The last one goes through install() and shared(), whose state lasts for the
 * process, so it passes only once per process.
 */
#include "SeededRandom.h"
#include "PairingCodeManager.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace vantrel;
using vantrel::testing::SeededSource;

namespace {

// The manager is given references into this object and a handler that points back at it, so
// declare the fixture before the manager and do not copy or move it afterwards.
struct Fixture
{
    std::unique_ptr<Preferences> preferences = makeMemoryPreferences();
    SeededSource random{7};
    QStringList stored;
    PairingCodeManager::CodeStoredHandler recorder()
    {
        return [this](const QString &code) { stored << code; };
    }
};

} // namespace

TEST(PairingCodeManager, FirstCreationStoresOneWellFormedCode)
{
    Fixture f;
    PairingCodeManager manager(*f.preferences, f.random, f.recorder());
    // Read before any getter call: the constructor alone must have created and stored the code.
    const std::optional<QString> code = f.preferences->string(QStringLiteral("pairingCode"));
    ASSERT_TRUE(code);
    EXPECT_TRUE(isWellFormedPairingCode(*code)) << code->toStdString();
    EXPECT_EQ(f.stored, QStringList{*code});
    EXPECT_EQ(manager.getPairingCode(), *code);
    EXPECT_EQ(manager.getPairingCode(), *code);
    EXPECT_EQ(f.stored.size(), 1);
}

TEST(PairingCodeManager, AnyStoredValueSurvivesCreationUnchanged)
{
    // The empty string counts as stored: string() returns an optional, so an empty value differs
    // from a missing one and must not be replaced.
    for (const QString &foreign : {QStringLiteral("not a code"), QString(), QStringLiteral("ABC-123-DEADBEEF"),
                                   QStringLiteral("a.b/c"), QStringLiteral("XYZ-007-0badc0de")}) {
        Fixture f;
        f.preferences->setString(QStringLiteral("pairingCode"), foreign);
        PairingCodeManager manager(*f.preferences, f.random, f.recorder());
        EXPECT_EQ(f.preferences->string(QStringLiteral("pairingCode")), foreign);
        EXPECT_EQ(manager.getPairingCode(), foreign);
        EXPECT_TRUE(f.stored.isEmpty());
    }
}

TEST(PairingCodeManager, GenerateNewCodeStoresAndReturnsAFreshCodeEachTime)
{
    Fixture f;
    // With a value already present the constructor stores nothing, so the list checked at the end
    // holds just the two generated codes.
    f.preferences->setString(QStringLiteral("pairingCode"), QStringLiteral("OLD-000-00000000"));
    PairingCodeManager manager(*f.preferences, f.random, f.recorder());
    const QString first = manager.generateNewCode();
    EXPECT_EQ(f.preferences->string(QStringLiteral("pairingCode")), first);
    const QString second = manager.generateNewCode();
    EXPECT_NE(first, second);
    EXPECT_TRUE(isWellFormedPairingCode(first));
    EXPECT_TRUE(isWellFormedPairingCode(second));
    EXPECT_EQ(f.preferences->string(QStringLiteral("pairingCode")), second);
    EXPECT_EQ(manager.getPairingCode(), second);
    EXPECT_EQ(f.stored, (QStringList{first, second}));
}

TEST(PairingCodeManager, VanishedCodeYieldsFreshUnstoredCodes)
{
    Fixture f;
    PairingCodeManager manager(*f.preferences, f.random, f.recorder());
    const QString original = manager.getPairingCode();
    // Takes the code away behind the manager's back; the getter must then neither repeat the old
    // code nor write a new one.
    f.preferences->remove(QStringLiteral("pairingCode"));

    const QString a = manager.getPairingCode();
    const QString b = manager.getPairingCode();
    EXPECT_TRUE(isWellFormedPairingCode(a)) << a.toStdString();
    EXPECT_TRUE(isWellFormedPairingCode(b)) << b.toStdString();
    EXPECT_NE(a, b);
    EXPECT_NE(a, original);
    EXPECT_FALSE(f.preferences->string(QStringLiteral("pairingCode")));
    EXPECT_EQ(f.stored, QStringList{original});

    // Only an explicit new code is stored again.
    const QString renewed = manager.generateNewCode();
    EXPECT_EQ(manager.getPairingCode(), renewed);
}

// The only test that touches the process-wide instance.
TEST(PairingCodeManager, SharedIsCreatedOnceOverTheInstalledStore)
{
    // Static: shared() keeps referring to them for the rest of the process.
    static const std::unique_ptr<Preferences> preferences = makeMemoryPreferences();
    static std::atomic<int> storedCount{0};
    ASSERT_TRUE(PairingCodeManager::install(*preferences, [](const QString &) { ++storedCount; }));
    EXPECT_FALSE(preferences->string(QStringLiteral("pairingCode"))); // nothing before first use

    // Eight threads race for the first shared(). The vector has its full size beforehand and each
    // thread writes its own slot, so no lock is needed.
    std::vector<PairingCodeManager *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &PairingCodeManager::shared(); });
    for (std::thread &thread : threads)
        thread.join();
    for (PairingCodeManager *manager : seen)
        EXPECT_EQ(manager, &PairingCodeManager::shared());

    EXPECT_EQ(storedCount.load(), 1);
    const std::optional<QString> code = preferences->string(QStringLiteral("pairingCode"));
    ASSERT_TRUE(code);
    EXPECT_TRUE(isWellFormedPairingCode(*code));
    EXPECT_EQ(PairingCodeManager::shared().getPairingCode(), *code);

    // This store dies with the test while the shared instance lives on, so accepting it would
    // leave a dangling reference.
    auto other = makeMemoryPreferences();
    EXPECT_FALSE(PairingCodeManager::install(*other));
    EXPECT_EQ(PairingCodeManager::shared().getPairingCode(), *code);
}

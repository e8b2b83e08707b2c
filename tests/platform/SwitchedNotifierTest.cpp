// The notifications switch: nothing goes out while it is off, notices about an
// instance included; the activation handler reaches the platform's notifier.

#include "Notifier.h"
#include "Preferences.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace vantrel;

namespace {

class Recording final : public Notifier
{
public:
    void notify(const QString &title, const QString &body) override
    {
        sent.append(title);
        bodies.append(body);
    }
    void notifyAboutInstance(qint64 pid, const QString &title, const QString &body) override
    {
        sent.append(title + QStringLiteral(" #") + QString::number(pid));
        bodies.append(body);
    }
    void setActivationHandler(ActivationHandler handler) override { activation = std::move(handler); }
    QStringList sent;
    QStringList bodies;
    ActivationHandler activation;
};

TEST(SwitchedNotifier, DeliversOnlyWhileSwitchedOn)
{
    auto platform = std::make_shared<Recording>();
    std::shared_ptr<Preferences> preferences = makeMemoryPreferences();
    const std::shared_ptr<Notifier> switched = makeSwitchedNotifier(platform, preferences);

    switched->notify(QStringLiteral("renamed"), QString());
    switched->notifyAboutInstance(7, QStringLiteral("finished"), QString());
    EXPECT_EQ(platform->sent, QStringList());

    preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    switched->notify(QStringLiteral("renamed"), QString());
    switched->notifyAboutInstance(7, QStringLiteral("finished"), QString());
    EXPECT_EQ(platform->sent, (QStringList{"renamed", "finished #7"}));

    qint64 clicked = 0;
    switched->setActivationHandler([&clicked](qint64 pid) { clicked = pid; });
    ASSERT_TRUE(platform->activation);
    preferences->setBoolean(PreferenceKey::NotificationsEnabled, false);
    platform->activation(7); // a notice shown before the switch went off can still be clicked
    EXPECT_EQ(clicked, 7);

    // Without a platform notifier: nothing, and no crash.
    const std::shared_ptr<Notifier> none = makeSwitchedNotifier(nullptr, preferences);
    preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    none->notifyAboutInstance(7, QStringLiteral("finished"), QString());
    none->setActivationHandler([](qint64) {});
}

// Whatever a notice quotes (a name, a command) reaches the platform's notifier without
// invisible controls and with secrets masked, as everything the program writes.
TEST(SwitchedNotifier, DeliversTitlesAndBodiesAsWritten)
{
    auto platform = std::make_shared<Recording>();
    std::shared_ptr<Preferences> preferences = makeMemoryPreferences();
    preferences->setBoolean(PreferenceKey::NotificationsEnabled, true);
    const std::shared_ptr<Notifier> switched = makeSwitchedNotifier(platform, preferences);

    switched->notifyAboutInstance(7, QStringLiteral("api\u202Erevres finished"), QStringLiteral("--token=abc \u2066x"));
    switched->notify(QStringLiteral("a\u200Bb"), QStringLiteral("Authorization: Bearer abc"));
    EXPECT_EQ(platform->sent, (QStringList{QStringLiteral("apirevres finished #7"), QStringLiteral("ab")}));
    EXPECT_EQ(platform->bodies, (QStringList{QStringLiteral("--token=••• x"), QStringLiteral("Authorization: Bearer •••")}));
}

} // namespace

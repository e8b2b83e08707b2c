#include "Notifier.h"
#include "Preferences.h"
#include "Secrets.h"

namespace vantrel {
namespace {

class SwitchedNotifier final : public Notifier
{
public:
    SwitchedNotifier(std::shared_ptr<Notifier> notifier, std::shared_ptr<const Preferences> preferences)
        : m_notifier(std::move(notifier)), m_preferences(std::move(preferences))
    {
    }

    void notify(const QString &title, const QString &body) override
    {
        // Read at delivery: the switch may have been turned off since the decision.
        if (m_notifier && notificationsEnabled(*m_preferences))
            m_notifier->notify(writtenText(title), writtenText(body));
    }

    void notifyAboutInstance(qint64 pid, const QString &title, const QString &body) override
    {
        if (m_notifier && notificationsEnabled(*m_preferences))
            m_notifier->notifyAboutInstance(pid, writtenText(title), writtenText(body));
    }

    void notifyWithActions(qint64 pid, const QString &title, const QString &body, const QList<Action> &actions,
                           const QString &withoutActions) override
    {
        if (!m_notifier || !notificationsEnabled(*m_preferences))
            return;
        QList<Action> written;
        for (const Action &action : actions)
            written.append(Action{action.key, writtenText(action.label)});
        m_notifier->notifyWithActions(pid, writtenText(title), writtenText(body), written, writtenText(withoutActions));
    }

    void setActionHandler(ActionHandler handler) override
    {
        if (m_notifier)
            m_notifier->setActionHandler(std::move(handler));
    }

    // What was shown while the switch was on is taken back after it is off, too.
    void withdrawAboutInstance(qint64 pid) override
    {
        if (m_notifier)
            m_notifier->withdrawAboutInstance(pid);
    }

    // A click on a notification shown while the switch was on still counts after it is off.
    void setActivationHandler(ActivationHandler handler) override
    {
        if (m_notifier)
            m_notifier->setActivationHandler(std::move(handler));
    }

private:
    const std::shared_ptr<Notifier> m_notifier;
    const std::shared_ptr<const Preferences> m_preferences;
};

} // namespace

std::shared_ptr<Notifier> makeSwitchedNotifier(std::shared_ptr<Notifier> notifier,
                                               std::shared_ptr<const Preferences> preferences)
{
    return std::make_shared<SwitchedNotifier>(std::move(notifier), std::move(preferences));
}

} // namespace vantrel

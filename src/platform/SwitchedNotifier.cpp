#include "Notifier.h"
#include "Preferences.h"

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
            m_notifier->notify(title, body);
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

/*
 * Edits a set of alert targets through a list and one form that shows the selected target. An edit
 * runs from a field's signal through storeFields() and edited() into m_targets, and refreshList()
 * then rewrites the list lines from there. m_row says which target the form stands for, and
 * m_loading holds back storing while the form is being filled, so both must be right before a
 * field signal fires. A test alert is sent from a thread of its own and reports back through the
 * application's event loop. Saving checks the targets in order and keeps the dialog open at the
 * first one with a problem.
 */
#include "AlertsDialog.h"

#include "Secrets.h"
#include "SmallLabel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

namespace vantrel {
namespace {

// The default branch takes the value for both events and also any value outside the three known
// ones, so a list line never lacks this part.
QString hearsText(int hears)
{
    switch (hears) {
    case AlertTarget::Finished:
        return QStringLiteral("finished");
    case AlertTarget::NeedsYou:
        return QStringLiteral("needs you");
    default:
        return QStringLiteral("finished, needs you");
    }
}

// Where a target goes, without what makes it a secret: the ntfy server's host, or the
// Apprise URL's scheme.
QString maskedUrl(const AlertTarget &target)
{
    const QString url = target.url.trimmed();
    if (target.kind == AlertTarget::Kind::Ntfy) {
        const QUrl parsed(url);
        return (parsed.host().isEmpty() ? QStringLiteral("?") : parsed.host()) + QStringLiteral("/") + kMaskedValue;
    }
    const qsizetype end = url.indexOf(QLatin1String("://"));
    return (end > 0 ? url.left(end) : QStringLiteral("?")) + QStringLiteral("://") + kMaskedValue;
}

// Each entry carries its priority as data, and priority p sits at index p - 1. showTarget()
// selects by that index while edited() reads the data back, so the order here must stay 1 to 5.
QComboBox *priorityBox(const QString &name, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    const QStringList names{QStringLiteral("1 min"), QStringLiteral("2 low"), QStringLiteral("3 default"),
                            QStringLiteral("4 high"), QStringLiteral("5 urgent")};
    for (int priority = 1; priority <= 5; ++priority)
        box->addItem(names.at(priority - 1), priority);
    return box;
}

} // namespace

// Builds one list line, such as "Phone · ntfy · no URL yet · finished, needs you" for a target
// without a URL. The label passes through writtenText() and the URL through maskedUrl(), because
// the list is in plain view.
QString AlertsDialog::listText(const AlertTarget &target, bool paused)
{
    QString text = writtenText(target.label.trimmed().isEmpty() ? QStringLiteral("(no label)") : target.label.trimmed())
        + QStringLiteral(" · ") + (target.kind == AlertTarget::Kind::Ntfy ? QStringLiteral("ntfy") : QStringLiteral("Apprise"))
        + QStringLiteral(" · ") + (target.url.trimmed().isEmpty() ? QStringLiteral("no URL yet") : maskedUrl(target))
        + QStringLiteral(" · ") + hearsText(target.hears);
    if (paused)
        text += QStringLiteral(" · ⏸ paused after 10 failures");
    return text;
}

// The order matters: the widgets are filled before their signals are connected, so filling them
// stores nothing, and the first target is loaded only once all connections exist. m_cancel is
// shared so that a test thread can still read it after the dialog is gone.
AlertsDialog::AlertsDialog(const QVector<AlertTarget> &saved, const QStringList &pausedIds, const QString &clickUrl,
                           const AlertDeliveryOptions &delivery, QWidget *parent)
    : QDialog(parent)
    , m_targets(saved)
    , m_paused(pausedIds)
    , m_clickUrl(clickUrl)
    , m_delivery(delivery)
    , m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    setWindowTitle(QStringLiteral("Alerts"));
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(smallLabel(
        QStringLiteral("Alerts reach your phone when a task finishes or a session needs you: an ntfy topic "
                       "(its app on the phone, subscribed to the same topic) or any service Apprise knows "
                       "(Telegram, Pushover, Gotify, Matrix, e-mail, …)."),
        this));

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("targets"));
    m_list->setMinimumHeight(90);
    layout->addWidget(m_list);

    auto *listButtons = new QHBoxLayout;
    m_add = new QPushButton(QStringLiteral("Add"), this);
    m_add->setObjectName(QStringLiteral("addTarget"));
    m_remove = new QPushButton(QStringLiteral("Remove"), this);
    m_remove->setObjectName(QStringLiteral("removeTarget"));
    m_test = new QPushButton(QStringLiteral("Send test alert"), this);
    m_test->setObjectName(QStringLiteral("testTarget"));
    listButtons->addWidget(m_add);
    listButtons->addWidget(m_remove);
    listButtons->addStretch(1);
    listButtons->addWidget(m_test);
    layout->addLayout(listButtons);
    m_testResult = smallLabel(QString(), this);
    m_testResult->setObjectName(QStringLiteral("testResult"));
    m_testResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_testResult);

    m_form = new QWidget(this);
    auto *form = new QFormLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    m_label = new QLineEdit(m_form);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setPlaceholderText(QStringLiteral("My phone"));
    form->addRow(QStringLiteral("Label"), m_label);
    m_kind = new QComboBox(m_form);
    m_kind->setObjectName(QStringLiteral("kind"));
    // ntfy must stay at index 0 and Apprise at 1: showTarget(), showKind() and edited() go by the
    // index, not by the data given here.
    m_kind->addItem(QStringLiteral("ntfy"), int(AlertTarget::Kind::Ntfy));
    m_kind->addItem(QStringLiteral("Apprise URL"), int(AlertTarget::Kind::Apprise));
    form->addRow(QStringLiteral("Kind"), m_kind);
    m_url = new QLineEdit(m_form);
    m_url->setObjectName(QStringLiteral("url"));
    m_url->setEchoMode(QLineEdit::Password);
    m_appriseHint = smallLabel(QString(), m_form);
    m_appriseHint->setObjectName(QStringLiteral("appriseHint"));
    m_appriseHint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The hint under the field, as wide as it.
    auto *urlColumn = new QVBoxLayout;
    urlColumn->setSpacing(2);
    urlColumn->addWidget(m_url);
    urlColumn->addWidget(m_appriseHint);
    form->addRow(QStringLiteral("URL"), urlColumn);
    m_hears = new QComboBox(m_form);
    m_hears->setObjectName(QStringLiteral("hears"));
    m_hears->addItem(QStringLiteral("Finished and needs you"), int(AlertTarget::Both));
    m_hears->addItem(QStringLiteral("Finished only"), int(AlertTarget::Finished));
    m_hears->addItem(QStringLiteral("Needs you only"), int(AlertTarget::NeedsYou));
    form->addRow(QStringLiteral("Hears"), m_hears);
    m_token = new QLineEdit(m_form);
    m_token->setObjectName(QStringLiteral("token"));
    m_token->setEchoMode(QLineEdit::Password);
    m_user = new QLineEdit(m_form);
    m_user->setObjectName(QStringLiteral("user"));
    m_password = new QLineEdit(m_form);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    auto *credentials = new QHBoxLayout;
    credentials->addWidget(m_user);
    credentials->addWidget(m_password);
    auto *credentialsRow = new QWidget(m_form);
    credentialsRow->setLayout(credentials);
    credentials->setContentsMargins(0, 0, 0, 0);
    m_user->setPlaceholderText(QStringLiteral("user"));
    m_password->setPlaceholderText(QStringLiteral("password"));
    m_priorityFinished = priorityBox(QStringLiteral("priorityFinished"), m_form);
    m_priorityNeedsYou = priorityBox(QStringLiteral("priorityNeedsYou"), m_form);
    auto *priorities = new QHBoxLayout;
    priorities->setContentsMargins(0, 0, 0, 0);
    priorities->addWidget(new QLabel(QStringLiteral("finished"), m_form));
    priorities->addWidget(m_priorityFinished, 1);
    priorities->addWidget(new QLabel(QStringLiteral("needs you"), m_form));
    priorities->addWidget(m_priorityNeedsYou, 1);
    auto *prioritiesRow = new QWidget(m_form);
    prioritiesRow->setLayout(priorities);
    form->addRow(QStringLiteral("Access token"), m_token);
    form->addRow(QStringLiteral("Or user, password"), credentialsRow);
    form->addRow(QStringLiteral("Priority"), prioritiesRow);
    // Gathered after the rows were added, since labelForField() finds a label only for a field
    // already in the form. The labels are listed too, because hiding a field's widget would leave
    // its label standing.
    m_ntfyOnly = {m_token, credentialsRow, prioritiesRow, form->labelForField(m_token),
                  form->labelForField(credentialsRow), form->labelForField(prioritiesRow)};
    layout->addWidget(m_form);

    m_problem = smallLabel(QString(), this);
    m_problem->setObjectName(QStringLiteral("targetProblem"));
    m_problem->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    m_problem->hide();
    layout->addWidget(m_problem);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    m_save = buttons->button(QDialogButtonBox::Save);
    m_save->setObjectName(QStringLiteral("saveButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AlertsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &AlertsDialog::reject);
    layout->addWidget(buttons);

    // m_row still names the row being left here, so its fields are stored first and showTarget()
    // then moves m_row on. The other way round, the old fields would overwrite the newly selected
    // target.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        storeFields();
        showTarget(row);
    });
    connect(m_add, &QPushButton::clicked, this, [this] {
        storeFields();
        AlertTarget target;
        target.id = newAlertTargetId();
        target.label = QStringLiteral("Phone");
        m_targets.append(target);
        // The list needs its new line before that line can be selected; the selection then loads
        // the new target into the form through currentRowChanged.
        refreshList();
        m_list->setCurrentRow(int(m_targets.size()) - 1);
        m_url->setFocus();
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        if (m_row < 0 || m_row >= m_targets.size())
            return;
        const int row = m_row;
        m_row = -1; // nothing to store from the fields of a removed target
        m_targets.removeAt(row);
        refreshList();
        m_list->setCurrentRow(std::min(row, int(m_targets.size()) - 1));
        // Called directly because the selection may report no change. Removing row 0 of three
        // leaves the current row at 0, yet another target now stands there and the form must be
        // reloaded.
        showTarget(m_list->currentRow());
    });
    connect(m_test, &QPushButton::clicked, this, &AlertsDialog::sendTest);
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] { showKind(); });
    // textEdited fires for typing only, not for setText(), so loading a target does not come
    // through here. The combo boxes below do signal on changes made by code, and for them
    // m_loading keeps storeFields() from writing.
    for (QLineEdit *field : {m_label, m_url, m_token, m_user, m_password})
        connect(field, &QLineEdit::textEdited, this, [this] {
            m_problem->hide();
            storeFields();
            refreshList();
        });
    for (QComboBox *box : {m_hears, m_priorityFinished, m_priorityNeedsYou})
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            storeFields();
            refreshList();
        });

    refreshList();
    m_list->setCurrentRow(m_targets.isEmpty() ? -1 : 0);
    // With no targets the row stays -1 and no signal comes, so this call is what disables the form
    // and the buttons that need a target.
    showTarget(m_list->currentRow());
}

AlertsDialog::~AlertsDialog()
{
    // A test still under way ends early; its thread outlives the dialog only briefly.
    m_cancel->store(true);
}

// Brings the list in line with m_targets by position, reusing existing items so that the selection
// survives a refresh on each keystroke.
void AlertsDialog::refreshList()
{
    // Deleting the current item moves the selection. Unblocked, that would run storeFields() and
    // showTarget() in the middle of the refresh.
    const QSignalBlocker block(m_list);
    const int current = m_list->currentRow();
    while (m_list->count() > m_targets.size())
        delete m_list->takeItem(m_list->count() - 1);
    for (int row = 0; row < m_targets.size(); ++row) {
        const QString text = listText(m_targets.at(row), m_paused.contains(m_targets.at(row).id));
        if (row < m_list->count())
            m_list->item(row)->setText(text);
        else
            m_list->addItem(text);
    }
    // If row 2 of three was current and one target is gone, min(2, 1) selects row 1. With no
    // targets left the result is -1, no selection.
    m_list->setCurrentRow(std::min(current, int(m_targets.size()) - 1));
}

// Makes the given row the one the form edits. A row out of range, such as -1 for an empty list,
// disables the form and fills it from a default target.
void AlertsDialog::showTarget(int row)
{
    m_row = row;
    const bool any = row >= 0 && row < m_targets.size();
    m_form->setEnabled(any);
    m_remove->setEnabled(any);
    m_test->setEnabled(any);
    m_loading = true;
    const AlertTarget target = any ? m_targets.at(row) : AlertTarget();
    m_label->setText(target.label);
    m_kind->setCurrentIndex(target.kind == AlertTarget::Kind::Apprise ? 1 : 0);
    // findData() gives -1 for a value not on offer; max() turns that into the first entry, both
    // events.
    m_hears->setCurrentIndex(std::max(0, m_hears->findData(target.hears)));
    m_priorityFinished->setCurrentIndex(target.priorityFinished - 1);
    m_priorityNeedsYou->setCurrentIndex(target.priorityNeedsYou - 1);
    m_user->setText(target.user);
    // Secrets are never shown back: the fields stay empty and keep what is set.
    const struct
    {
        QLineEdit *field;
        QString value;
        QString unset;
    } secrets[] = {{m_url, target.url, QString()},
                   {m_token, target.token, QStringLiteral("tk_… (optional)")},
                   {m_password, target.password, QStringLiteral("password")}};
    for (const auto &secret : secrets) {
        secret.field->clear();
        secret.field->setPlaceholderText(secret.value.isEmpty() ? secret.unset
                                                                : QStringLiteral("set — leave empty to keep it"));
    }
    // Goes by the stored URL, so a URL typed for a new target stays readable until the target is
    // loaded again; after that the field is empty and masks its input.
    if (target.url.isEmpty())
        m_url->setEchoMode(QLineEdit::Normal); // a new target's URL may be seen while it is typed
    else
        m_url->setEchoMode(QLineEdit::Password);
    m_loading = false;
    // Needed even though m_kind is connected to it: the box does not signal when its index stays
    // the same, and a call made while loading leaves out the storing. Storing here keeps the
    // secrets, since edited() takes an empty secret field as unchanged.
    showKind();
    m_testResult->clear();
}

// Fits the form to the chosen kind: which rows show, the example in the URL field and the hint
// below it. It runs both when the user changes the kind and at the end of showTarget().
void AlertsDialog::showKind()
{
    const bool ntfy = m_kind->currentIndex() == 0;
    for (QWidget *widget : std::as_const(m_ntfyOnly)) {
        if (widget)
            widget->setVisible(ntfy);
    }
    // Once a URL is stored, the field keeps the placeholder from showTarget() that says it is set;
    // an example there would look as if none were.
    const bool urlSet = m_row >= 0 && m_row < m_targets.size() && !m_targets.at(m_row).url.isEmpty();
    if (!urlSet)
        m_url->setPlaceholderText(ntfy ? QStringLiteral("https://ntfy.sh/<your topic>")
                                       : QStringLiteral("tgram://…, pover://…, gotify://…, mailto://…, json://…"));
    QString hint;
    if (ntfy)
        hint = QStringLiteral("A topic name is as good as a password on ntfy.sh: pick a long, unguessable one.");
    else if (appriseCommand(m_delivery.appriseProgram).isEmpty())
        hint = QStringLiteral("Apprise is not installed: sudo apt install apprise");
    else
        hint = QStringLiteral("One Apprise URL; apprise --details lists the services and their URLs.");
    m_appriseHint->setText(hint);
    if (!m_loading) {
        storeFields();
        refreshList();
    }
}

// Lays the form's fields over the stored target without changing it, so whatever the form does not
// show, such as the id, is carried along. With no row selected it returns a default target.
AlertTarget AlertsDialog::edited() const
{
    if (m_row < 0 || m_row >= m_targets.size())
        return AlertTarget();
    AlertTarget target = m_targets.at(m_row);
    target.label = m_label->text().trimmed();
    target.kind = m_kind->currentIndex() == 1 ? AlertTarget::Kind::Apprise : AlertTarget::Kind::Ntfy;
    target.hears = m_hears->currentData().toInt();
    target.priorityFinished = m_priorityFinished->currentData().toInt();
    target.priorityNeedsYou = m_priorityNeedsYou->currentData().toInt();
    target.user = m_user->text().trimmed();
    // The secret fields start out empty, so an empty one means "keep what is stored", not "erase
    // it".
    if (!m_url->text().trimmed().isEmpty())
        target.url = m_url->text().trimmed();
    if (!m_token->text().trimmed().isEmpty())
        target.token = m_token->text().trimmed();
    // Tested and stored untrimmed, unlike the other fields, because spaces can belong to a
    // password.
    if (!m_password->text().isEmpty())
        target.password = m_password->text();
    // An Apprise target carries no ntfy credentials. Since storeFields() saves this result,
    // switching the kind to Apprise drops them from the working copy at once.
    if (target.kind == AlertTarget::Kind::Apprise) {
        target.token.clear();
        target.user.clear();
        target.password.clear();
    }
    return target;
}

// Does nothing while the form is loading, when the fields hold a mix of two targets, or when no
// valid row is selected.
void AlertsDialog::storeFields()
{
    if (m_loading || m_row < 0 || m_row >= m_targets.size())
        return;
    m_targets[m_row] = edited();
}

void AlertsDialog::sendTest()
{
    // Takes the fields as they stand, so a target can be tried before it is saved.
    const AlertTarget target = edited();
    const QString problem = targetProblem(target);
    if (!problem.isEmpty()) {
        m_testResult->setText(QStringLiteral("Not sent: ") + problem);
        return;
    }
    m_test->setEnabled(false);
    m_testResult->setText(QStringLiteral("Sending…"));
    AlertMessage message;
    message.event = AlertMessage::Event::Test;
    message.title = QStringLiteral("Vantrel Monitor test alert");
    message.body = QStringLiteral("Alerts from Vantrel Monitor reach “") + writtenText(target.label)
        + QStringLiteral("”.");
    message.click = m_clickUrl;
    // The thread gets copies and touches no member of the dialog. The guarded pointer is looked at
    // only in the queued call on the application's thread, and the shared flag stays alive as long
    // as the thread's function holds it.
    QPointer<AlertsDialog> self(this);
    const AlertDeliveryOptions delivery = m_delivery;
    const std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    // Waiting for the answer (up to the deadline) is the test thread's business, never the window's.
    QThread *thread = QThread::create([self, target, message, delivery, cancel] {
        const AlertOutcome outcome = deliverAlert(target, message, delivery, cancel.get());
        const QString summary = outcome.summary();
        // Posted to the application object rather than the dialog, which may be closed and
        // destroyed before the answer comes; the check for self then drops the result.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, summary] {
                if (!self)
                    return;
                self->m_testResult->setText(summary);
                self->m_test->setEnabled(self->m_row >= 0);
            },
            Qt::QueuedConnection);
    });
    thread->setObjectName(QStringLiteral("vantrel-alert-test"));
    // The thread has no parent, because destroying a QThread that is still running ends the
    // program. It deletes itself once it has finished.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Overrides the Save path: the dialog closes only when targetProblem() returns an empty text for
// each target, which an empty list meets as well.
void AlertsDialog::accept()
{
    storeFields();
    for (int row = 0; row < m_targets.size(); ++row) {
        const QString problem = targetProblem(m_targets.at(row));
        if (!problem.isEmpty()) {
            // Selecting the row loads the target at fault into the form, so the message below it
            // and the fields speak of the same one.
            m_list->setCurrentRow(row);
            m_problem->setText(writtenText(m_targets.at(row).label) + QStringLiteral(": ") + problem);
            m_problem->show();
            return;
        }
    }
    QDialog::accept();
}

} // namespace vantrel

/*
 * Lets the user edit the phone mirror's settings: two addresses, the push key, two switches and
 * the list of allowed phone keys. The constructor fills the widgets from the current settings, and
 * edits then live only in the widgets, the key list's copy and the removal flag. Save runs
 * accept(), which checks the fields and closes the dialog only when they hold up; settings() turns
 * the same state into the values for the caller, and nothing is stored here. Whenever a status or
 * problem text changes while the user types, fitContents() enlarges the dialog to suit. A separate
 * question box asks whether a phone's key may be allowed.
 */
#include "PhoneSettingsDialog.h"

#include "PhoneAddresses.h"
#include "PushChannel.h"
#include "Secrets.h"
#include "SmallLabel.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QTreeWidget>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vantrel {
namespace {

// Tells under a field what leaving it empty means: either the address that applies instead and
// where it comes from, or the consequence given in none, as in "Empty: no database, the phone
// mirror is off".
QString whenEmpty(const PhoneAddress &fallback, const char *variable, const QString &none)
{
    if (!fallback.isSet())
        return QStringLiteral("Empty: ") + none;
    return QStringLiteral("Empty: ") + shownAddress(fallback.url) + QStringLiteral(", from ")
        + sourceText(fallback.source, variable);
}

} // namespace

// The stored push key is used only to tell whether one exists and to derive its public half; it is
// not put into the field. The defaults likewise appear only in the hints, so the address fields
// hold just what was set in the settings.
PhoneSettingsDialog::PhoneSettingsDialog(const PhoneSettings &current, const PhoneAddress &databaseDefault,
                                         const PhoneAddress &companionDefault, const QString &storedPushKey,
                                         QWidget *parent)
    : QDialog(parent)
{
    m_keySet = !storedPushKey.trimmed().isEmpty();
    // Remembered because an empty database field does not mean that there is no database when a
    // default applies.
    m_databaseByDefault = databaseDefault.isSet();
    setWindowTitle(QStringLiteral("Phone"));
    setMinimumWidth(460);
    auto *layout = new QVBoxLayout(this);

    layout->addWidget(smallLabel(
        QStringLiteral("The program mirrors your instances to a Firebase Realtime Database; the phone companion, a "
                       "web page, reads them from there. docs/companion.md tells how to set up both."),
        this));

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    // Builds one form row of edit, hint and hidden problem label, returns the edit and hands the
    // label back through problem. The label's object name comes from the edit's: "databaseUrl"
    // gives "databaseUrlProblem".
    const auto field = [this, form](const QString &label, const QString &name, const QString &value,
                                    const QString &placeholder, const QString &hint, QLabel **problem) {
        auto *edit = new QLineEdit(value, this);
        edit->setObjectName(name);
        edit->setPlaceholderText(placeholder);
        edit->setClearButtonEnabled(true);
        auto *column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(edit);
        column->addWidget(smallLabel(hint, this));
        *problem = smallLabel(QString(), this);
        (*problem)->setObjectName(name + QStringLiteral("Problem"));
        (*problem)->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
        (*problem)->hide();
        column->addWidget(*problem);
        form->addRow(label, column);
        return edit;
    };
    m_database = field(QStringLiteral("Database address"), QStringLiteral("databaseUrl"), current.databaseUrl,
                       QStringLiteral("https://PROJECT-default-rtdb.firebaseio.com"),
                       whenEmpty(databaseDefault, "VANTREL_DATABASE_URL",
                                 QStringLiteral("no database, the phone mirror is off")),
                       &m_databaseProblem);
    m_companion = field(QStringLiteral("Companion address"), QStringLiteral("companionUrl"), current.companionUrl,
                        QStringLiteral("https://PROJECT.web.app"),
                        whenEmpty(companionDefault, "VANTREL_COMPANION_URL",
                                  QStringLiteral("the pairing QR code holds the bare code")),
                        &m_companionProblem);
    // The push key is a secret: typed or pasted, never shown back; the status under it
    // tells whether one is stored and which public key it belongs to.
    m_pushKey = field(QStringLiteral("Push key"), QStringLiteral("pushKey"), current.pushKey.value_or(QString()),
                      m_keySet ? QStringLiteral("set — leave empty to keep it")
                               : QStringLiteral("the private key scripts/companion --make-push-keys printed"),
                      QStringLiteral("Phone alerts (Web Push) are signed with it; its public half is the "
                                     "companion's vapidPublicKey."),
                      &m_pushKeyProblem);
    m_pushKey->setEchoMode(QLineEdit::Password);
    m_pushStatus = smallLabel(QString(), this);
    m_pushStatus->setObjectName(QStringLiteral("pushStatus"));
    m_pushStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_removeKey = new QPushButton(QStringLiteral("Remove Key"), this);
    m_removeKey->setObjectName(QStringLiteral("removePushKey"));
    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(m_pushStatus, 1);
    statusRow->addWidget(m_removeKey);
    form->addRow(QString(), statusRow);
    // Only marks the stored key for removal; it takes effect through settings(), so Cancel keeps
    // the key. The status is refreshed explicitly because clearing a field that is already empty
    // emits no textChanged.
    connect(m_removeKey, &QPushButton::clicked, this, [this] {
        m_removeStored = true;
        m_pushKey->clear();
        showPushStatus();
    });
    connect(m_pushKey, &QLineEdit::textChanged, this, [this] { showPushStatus(); });
    // The database field matters to the push status too: without a database the alerts are off,
    // whatever the key.
    connect(m_database, &QLineEdit::textChanged, this, [this] { showPushStatus(); });
    // A problem said on Save goes as soon as the field is right (or empty) again, and
    // follows the text while it is still wrong.
    for (const auto &[edit, problem] : {std::pair{m_database, m_databaseProblem}, std::pair{m_companion, m_companionProblem}}) {
        // The init captures are needed because C++17 lambdas cannot capture structured bindings by
        // name.
        connect(edit, &QLineEdit::textChanged, this, [this, edit = edit, problem = problem] {
            // A hidden label means that no Save has complained yet, so a half-typed address is not
            // reported as wrong. isHidden() looks at the label's own state and not at whether the
            // dialog is on screen.
            if (problem->isHidden())
                return;
            const QString text = edit->text().trimmed();
            const QString why = text.isEmpty() ? QString() : phoneAddressProblem(text);
            problem->setText(why);
            problem->setVisible(!why.isEmpty());
            fitContents();
        });
    }
    // Unlike the address messages, this one keeps its wording until the key is right or the field
    // empty; the next Save words it afresh.
    connect(m_pushKey, &QLineEdit::textChanged, this, [this] {
        if (!m_pushKeyProblem->isHidden() && (m_pushKey->text().trimmed().isEmpty()
                                               || pushKeyProblem(m_pushKey->text().trimmed()).isEmpty())) {
            m_pushKeyProblem->hide();
            fitContents();
        }
    });
    // Has to be set before the first showPushStatus(), which reads it to tell a usable stored key
    // from an unusable one.
    m_storedPublicKey = pushPublicKey(storedPushKey);
    showPushStatus();
    m_shareTaskTitles = new QCheckBox(QStringLiteral("Share task titles"), this);
    m_shareTaskTitles->setObjectName(QStringLiteral("shareTaskTitles"));
    m_shareTaskTitles->setToolTip(QStringLiteral("The phone shows what each task was asked (its prompt's first line)"));
    m_shareTaskTitles->setChecked(current.shareTaskTitles);
    form->addRow(QString(), m_shareTaskTitles);
    // Off unless the user turns it on: a phone that may answer can let a command run.
    m_answerFromPhone = new QCheckBox(QStringLiteral("Let paired phones answer prompts"), this);
    m_answerFromPhone->setObjectName(QStringLiteral("answerFromPhone"));
    m_answerFromPhone->setToolTip(QStringLiteral("Only phones whose key you allowed at this computer, each answer signed by "
                                                 "the phone; the pairing code alone only shows the instances"));
    m_answerFromPhone->setChecked(current.answerFromPhone);
    form->addRow(QString(), m_answerFromPhone);
    // A working copy: row i of the tree stands for entry i here, and revoking relies on that.
    // Sorting the tree would break the match.
    m_phoneKeys = current.phoneKeys;
    m_keyList = new QTreeWidget(this);
    m_keyList->setObjectName(QStringLiteral("phoneKeys"));
    m_keyList->setColumnCount(3);
    m_keyList->setHeaderLabels({QStringLiteral("Key fingerprint"), QStringLiteral("Phone"), QStringLiteral("Allowed")});
    m_keyList->setRootIsDecorated(false);
    m_keyList->setMaximumHeight(120);
    m_keyList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (const PhoneKey &key : std::as_const(m_phoneKeys)) {
        const QString when = QDateTime::fromMSecsSinceEpoch(key.allowedAtMs).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        m_keyList->addTopLevelItem(new QTreeWidgetItem({key.fingerprint, writtenText(key.label, 40), when}));
    }
    m_revoke = new QPushButton(QStringLiteral("Revoke"), this);
    m_revoke->setObjectName(QStringLiteral("revokePhoneKey"));
    m_revoke->setEnabled(false);
    auto *keysColumn = new QVBoxLayout;
    keysColumn->addWidget(m_keyList);
    keysColumn->addWidget(m_revoke, 0, Qt::AlignRight);
    form->addRow(QStringLiteral("Allowed phones"), keysColumn);
    connect(m_keyList, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_revoke->setEnabled(!m_keyList->selectedItems().isEmpty()); });
    // Revoking changes only the working copy, and the caller learns of it through settings() after
    // Save. With rows 0 to 2, revoking row 1 moves the last phone to row 1 in both the list and
    // the tree.
    connect(m_revoke, &QPushButton::clicked, this, [this] {
        // With no current item the index is -1, which the range check below turns away.
        const int row = m_keyList->indexOfTopLevelItem(m_keyList->currentItem());
        if (row < 0 || row >= m_phoneKeys.size())
            return;
        m_phoneKeys.removeAt(row);
        // takeTopLevelItem() gives up ownership of the item, so it has to be deleted here.
        delete m_keyList->takeTopLevelItem(row);
        m_revoke->setEnabled(!m_keyList->selectedItems().isEmpty());
    });
    layout->addLayout(form);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    m_save = buttons->button(QDialogButtonBox::Save);
    m_save->setObjectName(QStringLiteral("saveButton"));
    // Goes to the override in this class, so pressing Save can leave the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &PhoneSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PhoneSettingsDialog::reject);
    layout->addWidget(buttons);
}

// A typed key comes first, then the stored one unless it is marked for removal, then none. A
// missing database overrides the result afterwards: the search for ": on" matches both "on" texts
// and none of the "off" ones, so an unusable key is still reported as such.
void PhoneSettingsDialog::showPushStatus()
{
    const QString typed = m_pushKey->text().trimmed();
    QString text;
    if (!typed.isEmpty()) {
        const QString derived = pushPublicKey(typed);
        text = derived.isEmpty() ? QStringLiteral("Phone alerts: the key typed is not usable")
                                 : QStringLiteral("Phone alerts: on after Save — public key ") + derived;
    } else if (m_keySet && !m_removeStored) {
        text = m_storedPublicKey.isEmpty()
            ? QStringLiteral("Phone alerts: off — the stored push key is not usable")
            : QStringLiteral("Phone alerts: on — a push key is set; its public key is ") + m_storedPublicKey;
    } else {
        text = QStringLiteral("Phone alerts: off — no push key set");
    }
    // The phones' subscriptions are read from the database: without one, no alert goes out.
    if (m_database->text().trimmed().isEmpty() && !m_databaseByDefault && text.contains(QLatin1String(": on")))
        text = QStringLiteral("Phone alerts: off — no database set");
    m_pushStatus->setText(text);
    // A public key has no place to wrap: the label is at least as wide as its longest
    // word, so that the key to compare shows whole.
    const QFontMetrics metrics(m_pushStatus->font());
    // With words 40, 55 and 610 pixels wide the label's minimum width becomes 612; the public key
    // is normally the longest word.
    int widest = 0;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    m_pushStatus->setMinimumWidth(widest + 2);
    // A form row does not ask a wrapped label for more height when it wraps: it gets
    // at least what its narrowest width needs.
    m_pushStatus->setMinimumHeight(m_pushStatus->heightForWidth(widest + 2));
    // There is something to remove only while a stored key exists and has not been marked yet.
    m_removeKey->setEnabled(m_keySet && !m_removeStored);
    fitContents();
}

void PhoneSettingsDialog::showEvent(QShowEvent *event)
{
    // The widget already counts as visible inside its show event, so fitContents() does not return
    // early here.
    QDialog::showEvent(event);
    // The first size comes from the minimum sizes, which know nothing of how tall the
    // wrapped hints are at that width.
    fitContents();
}

// Only ever enlarges, so a size the user has chosen is not taken back. At 460 by 600, contents
// needing 640 give 460 by 640, while contents needing 580 change nothing.
void PhoneSettingsDialog::fitContents()
{
    // Wrapped hints and problems need more height the narrower they are; the dialog
    // grows to show them whole rather than clip them.
    // Before it is shown, the first show sizes it to all it holds.
    QLayout *top = layout();
    if (!top || !isVisible())
        return;
    // Applies pending layout changes first; otherwise the sizes asked for next could predate the
    // text just set.
    top->activate();
    // Wrapped text makes the height depend on the width, so it is asked for at the present width;
    // the plain minimum serves only a layout without such contents.
    const int needed = top->hasHeightForWidth() ? top->totalHeightForWidth(width()) : top->totalMinimumSize().height();
    const int wide = std::max(width(), top->totalMinimumSize().width());
    if (height() < needed || width() < wide)
        resize(wide, std::max(height(), needed));
}

// The push key has three outcomes: no value means keep what is stored, a text replaces it, and an
// empty string removes it. A key typed after Remove Key was pressed wins over the removal.
// Addresses are trimmed, and the phone keys are those left after revoking.
PhoneSettings PhoneSettingsDialog::settings() const
{
    PhoneSettings values{m_database->text().trimmed(), m_companion->text().trimmed(), std::nullopt,
                         m_shareTaskTitles->isChecked(), m_answerFromPhone->isChecked(), m_phoneKeys};
    const QString typed = m_pushKey->text().trimmed();
    if (!typed.isEmpty())
        values.pushKey = typed;
    else if (m_removeStored)
        values.pushKey = QString();
    return values;
}

// Saves in two stages: first the look-alike hosts, then the check of every field. Reaching
// QDialog::accept() is the only way this method closes the dialog.
void PhoneSettingsDialog::accept()
{
    // A host that mixes scripts may imitate another: it is shown, and saved, in its
    // ASCII form, and the dialog stays open once so that this is seen.
    bool lookAlike = false;
    for (const auto &[edit, problem] : {std::pair{m_database, m_databaseProblem}, std::pair{m_companion, m_companionProblem}}) {
        // Both sides are trimmed, so blanks around an address do not count as a change. Once the
        // field holds the ASCII form the two are equal, and the next Save gets past this loop.
        const QString ascii = withAsciiHostWhereMixed(edit->text().trimmed());
        if (ascii == edit->text().trimmed())
            continue;
        // Setting the text fires textChanged, whose handler may rewrite or hide a problem already
        // showing; the message is therefore set after it.
        edit->setText(ascii);
        problem->setText(QStringLiteral("The host name mixes scripts, as a look-alike of another name does: shown as "
                                        "it is spelled, in ASCII. Save again to keep it."));
        problem->setVisible(true);
        lookAlike = true;
    }
    if (lookAlike)
        return;
    const PhoneSettings values = settings();
    // All fields are checked before the decision, so several problems show at once instead of one
    // for each Save.
    bool fine = true;
    for (const auto &[text, problem] : {std::pair{values.databaseUrl, m_databaseProblem},
                                        std::pair{values.companionUrl, m_companionProblem}}) {
        // An empty address is valid, since the default or the switched-off state then applies.
        const QString why = text.isEmpty() ? QString() : phoneAddressProblem(text);
        problem->setText(why);
        problem->setVisible(!why.isEmpty());
        fine = fine && why.isEmpty();
    }
    // Only a newly typed key is checked; keeping or removing the stored one passes without a test.
    const QString keyProblem = values.pushKey && !values.pushKey->isEmpty() ? pushKeyProblem(*values.pushKey)
                                                                            : QString();
    m_pushKeyProblem->setText(keyProblem);
    m_pushKeyProblem->setVisible(!keyProblem.isEmpty());
    fine = fine && keyProblem.isEmpty();
    fitContents();
    if (fine)
        QDialog::accept();
}

// Blocks in its own event loop until the box is answered, so timers and other events go on
// meanwhile. Returns true only for a click on Allow.
bool askToAllowPhoneKey(const QString &fingerprint, const QString &label, QWidget *parent)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Vantrel Monitor"),
                    QStringLiteral("A phone asks to answer prompts on this machine — key fingerprint ") + fingerprint,
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("phoneKeyRequest"));
    box.setInformativeText(QStringLiteral("It calls itself “%1”. Allow it only if this phone shows the same fingerprint. "
                                          "Anyone who knows the pairing code can ask.")
                               .arg(writtenText(label, 40)));
    QPushButton *allow = box.addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    allow->setObjectName(QStringLiteral("allowPhoneKey"));
    QPushButton *refuse = box.addButton(QStringLiteral("Refuse"), QMessageBox::RejectRole);
    refuse->setObjectName(QStringLiteral("refusePhoneKey"));
    // Enter on the freshly opened box refuses, so a stray key press cannot let a phone in. As the
    // only button with the reject role, Refuse also answers Escape.
    box.setDefaultButton(refuse);
    box.exec();
    // The buttons are custom ones, for which exec() returns no standard button value, so the
    // clicked button itself is compared.
    return box.clickedButton() == allow;
}

} // namespace vantrel

#pragma once

#include "PhoneAddresses.h"
#include "PhoneAnswers.h"

#include <QCheckBox>
#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace vantrel {

// The two addresses as the user sets them in the program; empty: not set here, so
// the environment's or the build's apply.
struct PhoneSettings
{
    QString databaseUrl;
    QString companionUrl;
    // The VAPID private key for phone alerts: nullopt keeps the stored one, empty
    // removes it. The dialog never shows a stored key back.
    std::optional<QString> pushKey = std::nullopt;
    // Whether the phone document and alerts carry what the user asked (prompts can be private).
    bool shareTaskTitles = false;
    // Whether phones whose key was allowed here may answer permission prompts, and those keys
    // (the dialog only takes keys away: Revoke).
    bool answerFromPhone = false;
    QList<PhoneKey> phoneKeys = {};
};

// Settings → Phone…: the database the instances are mirrored to and the web
// companion's address. Each field is checked on Save (https, or plain http to this
// machine only); what is wrong is said under the field and the dialog stays open, until
// the field is right again. The dialog grows to show every hint and problem whole.
// Under each field it says what applies when it is left empty.
class PhoneSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // `storedPushKey` only tells whether a key is set and which public key it derives.
    PhoneSettingsDialog(const PhoneSettings &current, const PhoneAddress &databaseDefault,
                        const PhoneAddress &companionDefault, const QString &storedPushKey = QString(),
                        QWidget *parent = nullptr);

    // The fields' text, trimmed.
    PhoneSettings settings() const;

    QLineEdit *databaseField() const { return m_database; }   // object name "databaseUrl"
    QLineEdit *companionField() const { return m_companion; } // object name "companionUrl"
    QPushButton *saveButton() const { return m_save; }        // object name "saveButton"
    QLineEdit *pushKeyField() const { return m_pushKey; }     // object name "pushKey"
    QPushButton *removeKeyButton() const { return m_removeKey; } // object name "removePushKey"
    QLabel *pushStatus() const { return m_pushStatus; }       // object name "pushStatus"
    QCheckBox *shareTaskTitlesBox() const { return m_shareTaskTitles; } // object name "shareTaskTitles"
    QCheckBox *answerFromPhoneBox() const { return m_answerFromPhone; } // object name "answerFromPhone"
    QTreeWidget *phoneKeyList() const { return m_keyList; }             // object name "phoneKeys"
    QPushButton *revokeButton() const { return m_revoke; }              // object name "revokePhoneKey"

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showPushStatus();
    // Grows the dialog to what its wrapped texts need now.
    void fitContents();

    QLineEdit *m_database = nullptr;
    QLineEdit *m_companion = nullptr;
    QLabel *m_databaseProblem = nullptr;
    QLabel *m_companionProblem = nullptr;
    QLineEdit *m_pushKey = nullptr;
    QLabel *m_pushKeyProblem = nullptr;
    QLabel *m_pushStatus = nullptr;
    QPushButton *m_removeKey = nullptr;
    bool m_keySet = false;
    bool m_databaseByDefault = false; // an empty address field means the environment's or the build's
    bool m_removeStored = false;
    QString m_storedPublicKey;
    QPushButton *m_save = nullptr;
    QCheckBox *m_shareTaskTitles = nullptr;
    QCheckBox *m_answerFromPhone = nullptr;
    QTreeWidget *m_keyList = nullptr;
    QPushButton *m_revoke = nullptr;
    QList<PhoneKey> m_phoneKeys;
};

// The question put when a phone offers its key: "A phone asks to answer prompts on this machine
// — key fingerprint 4F2A 91C3", Allow or Refuse. True when the user allowed it.
bool askToAllowPhoneKey(const QString &fingerprint, const QString &label, QWidget *parent = nullptr);

} // namespace vantrel

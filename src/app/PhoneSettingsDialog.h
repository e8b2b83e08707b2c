#pragma once

#include "PhoneAddresses.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vantrel {

// The two addresses as the user sets them in the program; empty: not set here, so
// the environment's or the build's apply.
struct PhoneSettings
{
    QString databaseUrl;
    QString companionUrl;
};

// Settings → Phone…: the database the instances are mirrored to and the web
// companion's address. Each field is checked on Save (https, or plain http to this
// machine only); what is wrong is said under the field and the dialog stays open.
// Under each field it says what applies when it is left empty.
class PhoneSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    PhoneSettingsDialog(const PhoneSettings &current, const PhoneAddress &databaseDefault,
                        const PhoneAddress &companionDefault, QWidget *parent = nullptr);

    // The fields' text, trimmed.
    PhoneSettings settings() const;

    QLineEdit *databaseField() const { return m_database; }   // object name "databaseUrl"
    QLineEdit *companionField() const { return m_companion; } // object name "companionUrl"
    QPushButton *saveButton() const { return m_save; }        // object name "saveButton"

public slots:
    void accept() override;

private:
    QLineEdit *m_database = nullptr;
    QLineEdit *m_companion = nullptr;
    QLabel *m_databaseProblem = nullptr;
    QLabel *m_companionProblem = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace vantrel

#pragma once

#include "alerts/AlertTargets.h"

#include <QDialog>

#include <atomic>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace vantrel {

// Settings → Alerts…: the ntfy topics and Apprise URLs that hear of finished tasks and
// sessions that need their user. The URL, token and password of a saved target are
// secrets: never shown back (the list shows the service's host or scheme, the fields
// stay empty and keep what is saved unless something is typed). *Send test alert*
// sends to the target as it stands in the fields and says what the service answered.
class AlertsDialog : public QDialog
{
    Q_OBJECT

public:
    AlertsDialog(const QVector<AlertTarget> &saved, const QStringList &pausedIds, const QString &clickUrl = QString(),
                 const AlertDeliveryOptions &delivery = {}, QWidget *parent = nullptr);
    ~AlertsDialog() override;

    // The list as saved: new secrets where typed, the saved ones elsewhere.
    QVector<AlertTarget> targets() const { return m_targets; }

    // How the list shows a target: "Phone · ntfy · ntfy.sh/••• · finished, needs you".
    static QString listText(const AlertTarget &target, bool paused);

    QListWidget *list() const { return m_list; }           // "targets"
    QPushButton *addButton() const { return m_add; }       // "addTarget"
    QPushButton *removeButton() const { return m_remove; } // "removeTarget"
    QPushButton *testButton() const { return m_test; }     // "testTarget"
    QPushButton *saveButton() const { return m_save; }     // "saveButton"
    QLabel *testResult() const { return m_testResult; }    // "testResult"
    QLabel *problem() const { return m_problem; }          // "targetProblem"
    QLabel *appriseHint() const { return m_appriseHint; }  // "appriseHint"
    QLineEdit *labelField() const { return m_label; }      // "label"
    QComboBox *kindField() const { return m_kind; }        // "kind": ntfy, Apprise URL
    QLineEdit *urlField() const { return m_url; }          // "url"
    QComboBox *hearsField() const { return m_hears; }      // "hears": both, finished, needs you
    QLineEdit *tokenField() const { return m_token; }      // "token"
    QLineEdit *userField() const { return m_user; }        // "user"
    QLineEdit *passwordField() const { return m_password; } // "password"
    QComboBox *priorityFinishedField() const { return m_priorityFinished; } // "priorityFinished": 1…5
    QComboBox *priorityNeedsYouField() const { return m_priorityNeedsYou; } // "priorityNeedsYou"

public slots:
    void accept() override;

private:
    // The target in the fields: the edited one with what was typed over it.
    AlertTarget edited() const;
    void storeFields();
    void showTarget(int row);
    void refreshList();
    void showKind();
    void sendTest();

    QVector<AlertTarget> m_targets; // as edited so far; secrets are the saved ones unless typed
    QStringList m_paused;
    QString m_clickUrl;
    AlertDeliveryOptions m_delivery;
    int m_row = -1;
    bool m_loading = false;
    std::shared_ptr<std::atomic<bool>> m_cancel;

    QListWidget *m_list = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_remove = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_save = nullptr;
    QLabel *m_testResult = nullptr;
    QLabel *m_problem = nullptr;
    QLabel *m_appriseHint = nullptr;
    QWidget *m_form = nullptr;
    QLineEdit *m_label = nullptr;
    QComboBox *m_kind = nullptr;
    QLineEdit *m_url = nullptr;
    QComboBox *m_hears = nullptr;
    QLineEdit *m_token = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QComboBox *m_priorityFinished = nullptr;
    QComboBox *m_priorityNeedsYou = nullptr;
    QList<QWidget *> m_ntfyOnly;
};

} // namespace vantrel

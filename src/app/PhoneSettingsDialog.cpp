#include "PhoneSettingsDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantrel {
namespace {

QLabel *smallLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    return label;
}

QString whenEmpty(const PhoneAddress &fallback, const char *variable, const QString &none)
{
    if (!fallback.isSet())
        return QStringLiteral("Empty: ") + none;
    return QStringLiteral("Empty: ") + shownAddress(fallback.url) + QStringLiteral(", from ")
        + sourceText(fallback.source, variable);
}

} // namespace

PhoneSettingsDialog::PhoneSettingsDialog(const PhoneSettings &current, const PhoneAddress &databaseDefault,
                                         const PhoneAddress &companionDefault, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Phone"));
    setMinimumWidth(460);
    auto *layout = new QVBoxLayout(this);

    layout->addWidget(smallLabel(
        QStringLiteral("The program mirrors your instances to a Firebase Realtime Database; the phone companion, a "
                       "web page, reads them from there. docs/companion.md tells how to set up both."),
        this));

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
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
    layout->addLayout(form);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    m_save = buttons->button(QDialogButtonBox::Save);
    m_save->setObjectName(QStringLiteral("saveButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &PhoneSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PhoneSettingsDialog::reject);
    layout->addWidget(buttons);
}

PhoneSettings PhoneSettingsDialog::settings() const
{
    return {m_database->text().trimmed(), m_companion->text().trimmed()};
}

void PhoneSettingsDialog::accept()
{
    const PhoneSettings values = settings();
    bool fine = true;
    for (const auto &[text, problem] : {std::pair{values.databaseUrl, m_databaseProblem},
                                        std::pair{values.companionUrl, m_companionProblem}}) {
        const QString why = text.isEmpty() ? QString() : phoneAddressProblem(text);
        problem->setText(why);
        problem->setVisible(!why.isEmpty());
        fine = fine && why.isEmpty();
    }
    if (fine)
        QDialog::accept();
}

} // namespace vantrel

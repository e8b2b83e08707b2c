#include "Alerts.h"

#include "Secrets.h"

#include <QApplication>
#include <QFontMetrics>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace vantrel {
namespace {

// A wrapped label asks for little width, so a layout squeezes a long sentence into a narrow
// column; keep about forty characters to a line, and short texts as wide as they are.
void keepReadableWidth(QLabel *label)
{
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString &line : label->text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    label->setMinimumWidth(std::min(widest, metrics.averageCharWidth() * 40));
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    // Names and commands shown here are written as everywhere: no controls or invisible
    // formatting, no secrets. The alert's own line breaks stay, line by line.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = writtenText(line);
    auto *label = new QLabel(lines.join(QLatin1Char('\n')), parent);
    label->setTextFormat(Qt::PlainText); // names and commands are shown as typed, never as markup
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    keepReadableWidth(label);
    return label;
}

class DialogAlerts final : public Alerts
{
public:
    AlertAnswer show(const AlertRequest &request) override
    {
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("Vantrel Monitor"));
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);

        auto *outer = new QHBoxLayout(&dialog);
        const QStyle::StandardPixmap iconKind = request.style == AlertStyle::Critical ? QStyle::SP_MessageBoxCritical
            : request.style == AlertStyle::Warning                                 ? QStyle::SP_MessageBoxWarning
                                                                                   : QStyle::SP_MessageBoxInformation;
        auto *icon = new QLabel(&dialog);
        icon->setPixmap(dialog.style()->standardIcon(iconKind).pixmap(48, 48));
        icon->setAlignment(Qt::AlignTop);
        outer->addWidget(icon);

        auto *column = new QVBoxLayout;
        outer->addLayout(column);
        QLabel *message = plainLabel(request.message, &dialog);
        QFont bold = message->font();
        bold.setBold(true);
        message->setFont(bold);
        keepReadableWidth(message);
        column->addWidget(message);
        if (!request.informative.isEmpty())
            column->addWidget(plainLabel(request.informative, &dialog));

        QLineEdit *field = nullptr;
        if (request.editableText) {
            field = new QLineEdit(*request.editableText, &dialog);
            field->setFixedSize(200, 24);
            field->selectAll();
            column->addWidget(field);
        }

        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        column->addLayout(buttons);
        AlertAnswer answer;
        const QStringList titles = request.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : request.buttons;
        // Right to left, as desktop alerts place the default button at the trailing end.
        for (int i = int(titles.size()) - 1; i >= 0; --i) {
            auto *button = new QPushButton(QString(titles.at(i)).replace(QLatin1Char('&'), QLatin1String("&&")), &dialog);
            if (i == 0)
                button->setDefault(true);
            QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &answer, i] {
                answer.button = i;
                dialog.accept();
            });
            buttons->addWidget(button);
        }

        dialog.exec();
        if (field)
            answer.editableText = field->text();
        return answer;
    }
};

} // namespace

std::unique_ptr<Alerts> makeDialogAlerts()
{
    return std::make_unique<DialogAlerts>();
}

} // namespace vantrel

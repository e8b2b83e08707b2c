// The alert targets as stored, the alerts' texts and ntfy's publish request: no I/O.

#include "AlertTargets.h"

#include "PhoneAddresses.h"
#include "Preferences.h"
#include "Secrets.h"
#include "StatusMachine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

namespace vantrel {
namespace {

const QString kPreference = PreferenceKey::AlertTargets;

QString kindName(AlertTarget::Kind kind)
{
    return kind == AlertTarget::Kind::Apprise ? QStringLiteral("apprise") : QStringLiteral("ntfy");
}

// The default matches alertTargetsFromJson(), which reads any word other than the first two as
// Both.
QString hearsName(int hears)
{
    switch (hears) {
    case AlertTarget::Finished:
        return QStringLiteral("finished");
    case AlertTarget::NeedsYou:
        return QStringLiteral("needsYou");
    default:
        return QStringLiteral("both");
    }
}

// Not a clamp to the nearest end: a value outside 1 to 5 gives the fallback, so 9 with fallback 3
// becomes 3. A missing JSON number reads as 0 and takes the same way.
int clampedPriority(int priority, int fallback)
{
    return priority >= 1 && priority <= 5 ? priority : fallback;
}

// `text` cut to at most `bytes` bytes of UTF-8, never inside a character, marked "…" when cut.
QByteArray cutUtf8(const QString &text, int bytes)
{
    const QByteArray whole = text.toUtf8();
    if (whole.size() <= bytes)
        return whole;
    const QByteArray ellipsis = QStringLiteral("…").toUtf8();
    // The mark takes 3 bytes, so a limit of 250 leaves 247 for text. The byte at end is the first
    // one dropped; if it continues a character, that whole character has to go. The limit must be
    // at least 3.
    qsizetype end = bytes - ellipsis.size();
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (uchar(whole.at(end)) & 0xC0) == 0x80)
        --end;
    return whole.left(end) + ellipsis;
}

// ntfy's topic names: letters, digits, "_" and "-", 64 at most.
bool isTopic(const QString &topic)
{
    static const QRegularExpression pattern(QStringLiteral("^[-_A-Za-z0-9]{1,64}$"));
    return pattern.match(topic).hasMatch();
}

struct NtfyAddress
{
    QUrl root; // without credentials, query or fragment
    QString topic;
    QString user;     // from the URL's user info, when the fields leave them empty
    QString password;
};

std::optional<NtfyAddress> ntfyAddress(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return std::nullopt;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    NtfyAddress address;
    address.topic = path.mid(slash + 1);
    if (!isTopic(address.topic))
        return std::nullopt;
    // Credentials leave the URL here and are kept apart, so that ntfyRequest() can send them as a
    // header.
    address.root = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    address.root.setPath(path.left(slash + 1));
    address.user = url.userName();
    address.password = url.password();
    return address;
}

} // namespace

// AlertSender::configure() uses this to decide whether a running worker, which holds its own copy
// of the target, can stay. A new field must be compared here too, or an edit to it would leave the
// old value in use.
bool AlertTarget::operator==(const AlertTarget &other) const
{
    return id == other.id && label == other.label && kind == other.kind && url == other.url && hears == other.hears
        && token == other.token && user == other.user && password == other.password
        && priorityFinished == other.priorityFinished && priorityNeedsYou == other.priorityNeedsYou;
}

// Builds the alert's texts from one of three cases: needsYou comes first, even when a task is
// given; then a finished task; then a plain finish with only duration and folder. The click field
// is left as it is.
AlertMessage alertMessage(const ClaudeProcess &record, const std::optional<QString> &customName,
                          const SessionFacts &facts, std::optional<double> ranSeconds, bool needsYou,
                          const std::optional<FinishedTask> &task)
{
    // The desktop notice's texts, from the same inputs.
    const QString name = instanceName(record, customName, facts);
    AlertMessage message;
    message.pid = record.pid;
    if (needsYou) {
        const NotificationRequest notice = needsYouNotice(name, facts);
        message.event = AlertMessage::Event::NeedsYou;
        message.title = notice.title;
        message.body = notice.message;
    } else if (task) {
        // Worked on as a copy, since the caller's task is const. Only missing facts are filled in:
        // a task with its own seconds keeps them, and ranSeconds is used otherwise.
        FinishedTask finished = *task;
        if (!finished.seconds)
            finished.seconds = ranSeconds;
        if (!finished.folder)
            finished.folder = facts.folder;
        const NotificationRequest notice = finishedNotice(name, finished);
        message.event = AlertMessage::Event::Finished;
        message.title = notice.title;
        message.body = notice.message;
    } else {
        message.event = AlertMessage::Event::Finished;
        message.title = writtenText(name, kFactLimit) + QStringLiteral(" finished");
        message.body = completionMessage(ranSeconds, facts.folder);
    }
    message.title = writtenText(message.title);
    message.body = writtenText(message.body);
    return message;
}

// hears holds flag bits, so each event tests its own bit. A test alert passes whatever the target
// is set to hear.
bool hears(const AlertTarget &target, AlertMessage::Event event)
{
    switch (event) {
    case AlertMessage::Event::Finished:
        return target.hears & AlertTarget::Finished;
    case AlertMessage::Event::NeedsYou:
        return target.hears & AlertTarget::NeedsYou;
    case AlertMessage::Event::Test:
        return true;
    }
    return false;
}

// Returns the first problem as text for the user, or an empty string when the target can be used.
// AlertSender::configure() starts no worker for a target with a problem.
QString targetProblem(const AlertTarget &target)
{
    if (target.label.trimmed().isEmpty())
        return QStringLiteral("Give it a label.");
    if (target.kind == AlertTarget::Kind::Ntfy) {
        if (!ntfyAddress(target.url))
            return QStringLiteral("Not an ntfy topic URL: https://ntfy.sh/<topic> or your server's "
                                  "https://host/<topic> (plain http only to this machine).");
        if (!target.token.isEmpty() && !target.token.startsWith(QLatin1String("tk_")))
            return QStringLiteral("An ntfy access token starts with tk_.");
        // Only matters without a token, since ntfyRequest() prefers the token. A user without a
        // password is turned down here, but passes when a tk_ token is given.
        if (target.password.isEmpty() != target.user.isEmpty() && target.token.isEmpty())
            return QStringLiteral("Give both user and password, or neither.");
        return QString();
    }
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://\\S+$"));
    if (!scheme.match(target.url.trimmed()).hasMatch())
        return QStringLiteral("Not an Apprise URL: tgram://…, pover://…, json://… (see apprise's list of services).");
    if (target.url.contains(QLatin1Char('\n')) || target.url.contains(QLatin1Char('\r')))
        return QStringLiteral("One URL, on one line.");
    return QString();
}

// Empty credentials are left out and read back as empty strings. An Apprise entry carries no
// credential or priority fields, so its priorities read back as the defaults 3 and 4.
QByteArray alertTargetsJson(const QVector<AlertTarget> &targets)
{
    QJsonArray list;
    for (const AlertTarget &target : targets) {
        QJsonObject object{{QStringLiteral("id"), target.id},
                           {QStringLiteral("label"), target.label},
                           {QStringLiteral("kind"), kindName(target.kind)},
                           {QStringLiteral("url"), target.url},
                           {QStringLiteral("hears"), hearsName(target.hears)}};
        if (target.kind == AlertTarget::Kind::Ntfy) {
            if (!target.token.isEmpty())
                object.insert(QStringLiteral("token"), target.token);
            if (!target.user.isEmpty())
                object.insert(QStringLiteral("user"), target.user);
            if (!target.password.isEmpty())
                object.insert(QStringLiteral("password"), target.password);
            object.insert(QStringLiteral("priorityFinished"), target.priorityFinished);
            object.insert(QStringLiteral("priorityNeedsYou"), target.priorityNeedsYou);
        }
        list.append(object);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// Reads leniently: text that is not a JSON array gives an empty list, and an entry that is no
// object, has an unknown kind or lacks an id or URL is skipped while the others are kept.
// targetProblem() is not asked here, so a returned target may still be unusable.
QVector<AlertTarget> alertTargetsFromJson(const QByteArray &json)
{
    QVector<AlertTarget> targets;
    const QJsonArray list = QJsonDocument::fromJson(json).array();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        AlertTarget target;
        target.id = object.value(QStringLiteral("id")).toString();
        target.label = object.value(QStringLiteral("label")).toString();
        const QString kind = object.value(QStringLiteral("kind")).toString();
        if (kind != QLatin1String("ntfy") && kind != QLatin1String("apprise"))
            continue;
        target.kind = kind == QLatin1String("apprise") ? AlertTarget::Kind::Apprise : AlertTarget::Kind::Ntfy;
        target.url = object.value(QStringLiteral("url")).toString();
        const QString heard = object.value(QStringLiteral("hears")).toString();
        target.hears = heard == QLatin1String("finished") ? AlertTarget::Finished
            : heard == QLatin1String("needsYou")          ? AlertTarget::NeedsYou
                                                          : AlertTarget::Both;
        target.token = object.value(QStringLiteral("token")).toString();
        target.user = object.value(QStringLiteral("user")).toString();
        target.password = object.value(QStringLiteral("password")).toString();
        target.priorityFinished = clampedPriority(object.value(QStringLiteral("priorityFinished")).toInt(), 3);
        target.priorityNeedsYou = clampedPriority(object.value(QStringLiteral("priorityNeedsYou")).toInt(), 4);
        if (target.id.isEmpty() || target.url.isEmpty())
            continue;
        // Ids key the sender's workers, so they must be unique; the first entry with an id wins.
        bool seen = false;
        for (const AlertTarget &other : std::as_const(targets))
            seen = seen || other.id == target.id;
        if (!seen)
            targets.append(target);
    }
    return targets;
}

QVector<AlertTarget> alertTargets(const Preferences &preferences)
{
    return alertTargetsFromJson(preferences.string(kPreference).value_or(QString()).toUtf8());
}

// An empty list removes the preference instead of storing "[]"; alertTargets() reads both as no
// targets.
void setAlertTargets(Preferences &preferences, const QVector<AlertTarget> &targets)
{
    if (targets.isEmpty())
        preferences.remove(kPreference);
    else
        preferences.setString(kPreference, QString::fromUtf8(alertTargetsJson(targets)));
}

// Id128 is 32 hex digits without braces or dashes. The first 12 come before the version digit of a
// random UUID, so all 48 bits are random.
QString newAlertTargetId()
{
    return QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// Builds the publish request without sending it, or gives nullopt when the URL is no topic URL.
// ntfy takes JSON at the server's root, so the topic goes into the body and not the URL. A token
// wins over user and password.
std::optional<NtfyRequest> ntfyRequest(const AlertTarget &target, const AlertMessage &message)
{
    const std::optional<NtfyAddress> address = ntfyAddress(target.url);
    if (!address)
        return std::nullopt;
    NtfyRequest request;
    request.url = address->root.toEncoded();
    request.headers << "Content-Type: application/json";
    // Both choices hang on the user field, so a pair is never mixed: a user from the fields is not
    // joined with a password from the URL.
    const QString user = target.user.isEmpty() ? address->user : target.user;
    const QString password = target.user.isEmpty() ? address->password : target.password;
    if (!target.token.isEmpty())
        request.headers << "Authorization: Bearer " + target.token.toUtf8();
    else if (!user.isEmpty())
        request.headers << "Authorization: Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();

    // The values for a finished alert are the starting point; a test alert keeps that priority and
    // changes only the tag.
    int priority = target.priorityFinished;
    QString tag = QStringLiteral("white_check_mark");
    if (message.event == AlertMessage::Event::NeedsYou) {
        priority = target.priorityNeedsYou;
        tag = QStringLiteral("raising_hand");
    } else if (message.event == AlertMessage::Event::Test) {
        tag = QStringLiteral("bell");
    }
    // Cut by bytes, not characters, with room for the mark. A priority outside 1 to 5 that was set
    // in memory, and so not checked on reading, goes out as 3.
    QJsonObject body{{QStringLiteral("topic"), address->topic},
                     {QStringLiteral("title"), QString::fromUtf8(cutUtf8(message.title, 250))},
                     {QStringLiteral("message"), QString::fromUtf8(cutUtf8(message.body, kNtfyMessageLimit))},
                     {QStringLiteral("priority"), clampedPriority(priority, 3)},
                     {QStringLiteral("tags"), QJsonArray{tag}}};
    if (!message.click.isEmpty())
        body.insert(QStringLiteral("click"), message.click);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return request;
}

// One line for the user and the log. A status of 0 means that there was no HTTP answer and is left
// out: a failure with status 429 and detail "slow down" reads "Failed: HTTP 429 slow down". After
// a success with a status, the detail is not shown.
QString AlertOutcome::summary() const
{
    if (delivered) {
        if (httpStatus)
            return QStringLiteral("Sent (HTTP %1)").arg(httpStatus);
        return detail.isEmpty() ? QStringLiteral("Sent") : QStringLiteral("Sent (") + detail + QLatin1Char(')');
    }
    QStringList parts;
    if (httpStatus)
        parts << QStringLiteral("HTTP %1").arg(httpStatus);
    if (!detail.isEmpty())
        parts << detail;
    return QStringLiteral("Failed: ") + parts.join(QLatin1Char(' '));
}

} // namespace vantrel

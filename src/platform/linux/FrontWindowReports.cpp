#include "FrontWindowReports.h"

#include "KWinScriptSource.h"

#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <cmath>

namespace platform {

namespace {

// A whole number within the range of process ids, whichever type the script engine chose for it, bare or in
// a variant (as the interface describes it).
bool toPid(const QVariant& given, long* pid)
{
    const QVariant value =
        given.userType() == qMetaTypeId<QDBusVariant>() ? qvariant_cast<QDBusVariant>(given).variant() : given;
    double number = 0;
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        number = value.toDouble();
        break;
    default:
        return false;
    }
    if (!std::isfinite(number) || number < 0 || number > kwinscript::maxPid || number != std::floor(number))
        return false;
    *pid = static_cast<long>(number);
    return true;
}

// JSON numbers are doubles: anything but a whole number in the range of process ids names nobody.
long jsonPid(const QJsonValue& pid)
{
    const double id = pid.toDouble(0);
    return id >= 1 && id <= INT_MAX && id == std::floor(id) ? static_cast<long>(id) : 0;
}

// The focused node of a sway tree (nodes and floating nodes, depth first), or an empty object.
QJsonObject focusedNode(const QJsonObject& node)
{
    if (node.value(QStringLiteral("focused")).toBool())
        return node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue& child : node.value(QLatin1String(key)).toArray()) {
            const QJsonObject found = focusedNode(child.toObject());
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

} // namespace

long gnomeFocusedPid(const QVariantList& arguments, bool* wellFormed)
{
    *wellFormed = arguments.size() == 3 && arguments[0].userType() == QMetaType::Int &&
                  arguments[1].userType() == QMetaType::QString &&
                  arguments[2].userType() == QMetaType::QString;
    if (!*wellFormed)
        return 0;
    const int pid = arguments[0].toInt();
    return pid >= 1 && pid <= INT_MAX ? pid : 0;
}

QString kwinReportProblem(const QVariantList& arguments, long* pid, QString* resourceClass)
{
    if (arguments.size() != 3 || arguments[1].userType() != QMetaType::QString ||
        arguments[2].userType() != QMetaType::QString)
        return QStringLiteral("expected a pid and two strings");
    if (!toPid(arguments[0], pid))
        return QStringLiteral("no process id: ") + arguments[0].toString().left(40);
    *resourceClass = arguments[1].toString();
    if (resourceClass->size() > kwinscript::maxClassLength)
        return QStringLiteral("resource class of %1 characters").arg(resourceClass->size());
    return QString();
}

bool swayFocusedPid(const QByteArray& tree, long* pid)
{
    const QJsonDocument document = QJsonDocument::fromJson(tree);
    *pid = document.isObject() ? jsonPid(focusedNode(document.object()).value(QStringLiteral("pid"))) : 0;
    return document.isObject();
}

bool hyprlandActivePid(const QByteArray& reply, long* pid)
{
    const QJsonDocument window = QJsonDocument::fromJson(reply);
    *pid = window.isObject() ? jsonPid(window.object().value(QStringLiteral("pid"))) : 0;
    return window.isObject();
}

} // namespace platform

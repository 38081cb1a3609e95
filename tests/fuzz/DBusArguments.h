// D-Bus message arguments made from fuzz input, of the types a message can carry as Qt D-Bus hands them on:
// numbers of every width, doubles, strings, byte arrays, lists, and variants of these.
#ifndef KORVO_FUZZ_DBUSARGUMENTS_H
#define KORVO_FUZZ_DBUSARGUMENTS_H

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QDBusVariant>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <string>

namespace fuzzdbus {

// Turns fuzz bytes into the argument list of a D-Bus message. arguments() draws a length of 0 to 5
// and fills the list from value(), which draws a type, then its content, and calls itself for a
// nested variant. All choices come from the one provider, so the same input gives the same list.
inline QVariant value(FuzzedDataProvider& input, int depth)
{
    // Depths 0 to 2 may draw 10 and nest; at depth 3 the highest draw is 9. A value is thus
    // wrapped three times at most, and the recursion ends.
    switch (input.ConsumeIntegralInRange<int>(0, depth > 2 ? 9 : 10)) {
    case 0:
        return QVariant(input.ConsumeIntegral<int>());
    case 1:
        return QVariant(input.ConsumeIntegral<unsigned>());
    case 2:
        return QVariant(static_cast<qlonglong>(input.ConsumeIntegral<std::int64_t>()));
    case 3:
        return QVariant(static_cast<qulonglong>(input.ConsumeIntegral<std::uint64_t>()));
    case 4:
        return QVariant(input.ConsumeFloatingPoint<double>());
    case 5:
        return QVariant(input.ConsumeBool());
    case 6: {
        const std::string bytes = input.ConsumeRandomLengthString(300);
        // The explicit size keeps NUL bytes inside the array.
        return QVariant(QByteArray(bytes.data(), static_cast<int>(bytes.size())));
    }
    case 7:
        return QVariant(QStringList{QString::fromStdString(input.ConsumeRandomLengthString(40))});
    case 8:
        return QVariant(static_cast<short>(input.ConsumeIntegral<std::int16_t>()));
    case 9: {
        const std::string text = input.ConsumeRandomLengthString(400);
        return QVariant(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    }
    default:
        return QVariant::fromValue(QDBusVariant(value(input, depth + 1)));
    }
}

inline QVariantList arguments(FuzzedDataProvider& input)
{
    QVariantList list;
    const int count = input.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < count; ++i)
        list << value(input, 0);
    return list;
}

} // namespace fuzzdbus

#endif

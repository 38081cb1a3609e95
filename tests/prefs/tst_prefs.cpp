// The preference store against the real driver library, with a private settings folder per run.
#include "driver.h"
#include "TUIOStreams.h"
#include "tuio/WebSocketOrigins.h"
#include "prefs.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Lets the enum travel in a QVariant, which the data columns and QFETCH need. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ZnPrefType)

namespace {

// The raw text the store holds, or a null array when the driver reports nothing.
QByteArray rawText(unsigned char device, const char* key)
{
    // The size passed on includes the terminating zero, so at most 511 bytes of text come back.
    // longValue counts on this number.
    char buffer[512] = {};
    if (!DLL_ZnApiGetSettingSZ(device, key, buffer, sizeof buffer))
        return QByteArray();
    // Stops at the first zero byte. A stored empty text gives an empty array that is not null,
    // unlike the failure above.
    return QByteArray(buffer);
}

const char* hostKey = "tuio host";
const char* portKey = "tuio port";
const char* appsKey = "tuio apps without mouse emulation";
const char* rateKey = "tuio send packets at korvo rate";

} // namespace

// Tests share two pieces of global state: the driver's store, which init points at a new folder,
// and the prefOverrides table, which is cleared before and after each test. Most tests write
// through prefSetSetting or straight through the driver, then check both the raw text and the
// typed read, so that a mistake made alike in writing and reading cannot cancel out.
class PrefsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;

    // The types are compared first because QVariant's equality converts between some types: an int
    // 0 equals a bool false. A failed QCOMPARE returns only from this helper, so the calling test
    // is marked as failed but runs on.
    void compareVariants(const QVariant& actual, const QVariant& expected)
    {
        QCOMPARE(actual.userType(), expected.userType());
        QCOMPARE(actual, expected);
    }

private slots:
    // Each test starts from an empty store in a driver home of its own, and no overrides. (A file removed
    // behind the driver's back is only noticed after a short while, so the old home is not reused.)
    void init()
    {
        // The new folder is created before the old one is destroyed, so the two paths differ.
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        // Set before the driver is initialized, so that the environment and the path given to
        // DLL_ZnApiInit name the same folder.
        qputenv("ZNKORVO_HOME", QFile::encodeName(home->path()));
        QVERIFY(DLL_ZnApiInit(QFile::encodeName(home->path() + QLatin1Char('/')).constData()));
        // Overrides live in the process and not in the store, so a new folder alone would not get
        // rid of them.
        prefOverrides.clear();
    }

    void cleanup() { prefOverrides.clear(); }

    void defaults_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<ZnPrefType>("type");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("host") << QByteArray(hostKey) << ZnPrefString << QVariant(QStringLiteral("127.0.0.1"));
        // The literal is an int, and compareVariants checks the type, so a number read must return
        // an int variant and not an unsigned one.
        QTest::newRow("port") << QByteArray(portKey) << ZnPrefDWORD << QVariant(3333);
        QTest::newRow("mouse emulation")
            << QByteArray("tuio mouse emulation") << ZnPrefBool << QVariant(true);
        QTest::newRow("apps") << QByteArray(appsKey) << ZnPrefStringList << QVariant(QStringList());
        QTest::newRow("hide cursor") << QByteArray("tuio hide cursor") << ZnPrefBool << QVariant(false);
        QTest::newRow("korvo rate") << QByteArray(rateKey) << ZnPrefBool << QVariant(false);
        QTest::newRow("own hosts") << QByteArray("tuio displays have own host") << ZnPrefBool
                                   << QVariant(false);
        QTest::newRow("palm size") << QByteArray("palm size") << ZnPrefDWORD << QVariant(0);
        // A key without a default still gives a valid variant of the type asked for: empty text,
        // 0, an empty list or false.
        QTest::newRow("unknown key text") << QByteArray("no such key") << ZnPrefString << QVariant(QString());
        QTest::newRow("unknown key number") << QByteArray("no such key") << ZnPrefDWORD << QVariant(0);
        QTest::newRow("unknown key list")
            << QByteArray("no such key") << ZnPrefStringList << QVariant(QStringList());
        QTest::newRow("unknown key bool") << QByteArray("no such key") << ZnPrefBool << QVariant(false);
    }

    // An empty store gives the defaults, and the table holds exactly the eight keys.
    void defaults()
    {
        QFETCH(QByteArray, key);
        QFETCH(ZnPrefType, type);
        QFETCH(QVariant, expected);
        // A ninth key in the table fails here until this count is changed, a reminder to give the
        // key a row above as well.
        QCOMPARE(prefDefaults.size(), 8);
        compareVariants(prefGetSetting(key.constData(), type, 0), expected);
        // Device 4 stands for any display without values of its own: it gets the same defaults as
        // device 0.
        compareVariants(prefGetSetting(key.constData(), type, 4), expected);
        // Rows with an unknown key skip this check, as the table has no entry to compare.
        if (prefDefaults.contains(QString::fromUtf8(key)))
            compareVariants(prefDefaults.value(QString::fromUtf8(key)), expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<ZnPrefType>("type");
        QTest::addColumn<int>("device");
        QTest::addColumn<QVariant>("written");
        QTest::addColumn<QByteArray>("stored"); // null: stored as a number
        QTest::addColumn<QVariant>("expected");
        // Mixes characters of two and three UTF-8 bytes, so a conversion through an 8-bit
        // character set would show in the stored bytes.
        const QString utf8Host = QStringLiteral("h\u00f4te-\u00fcber.\u4f8b\u3048.example");
        QTest::newRow("host") << QByteArray(hostKey) << ZnPrefString << 0
                              << QVariant(QStringLiteral("10.1.2.3")) << QByteArray("10.1.2.3")
                              << QVariant(QStringLiteral("10.1.2.3"));
        // The empty text does reach the store; it is the read that takes it as unset. The stored
        // column is empty but not null, so the raw text is checked too.
        QTest::newRow("empty host gives default")
            << QByteArray(hostKey) << ZnPrefString << 0 << QVariant(QString()) << QByteArray("")
            << QVariant(QStringLiteral("127.0.0.1"));
        QTest::newRow("utf-8 host") << QByteArray(hostKey) << ZnPrefString << 0 << QVariant(utf8Host)
                                    << utf8Host.toUtf8() << QVariant(utf8Host);
        QTest::newRow("display host")
            << QByteArray(hostKey) << ZnPrefString << 3 << QVariant(QStringLiteral("10.0.0.3"))
            << QByteArray("10.0.0.3") << QVariant(QStringLiteral("10.0.0.3"));
        QTest::newRow("port") << QByteArray(portKey) << ZnPrefDWORD << 0 << QVariant(4444) << QByteArray()
                              << QVariant(4444);
        // Zero counts as unset for the port: it is written as 0 and read back as 3333.
        QTest::newRow("port 0 gives default")
            << QByteArray(portKey) << ZnPrefDWORD << 0 << QVariant(0) << QByteArray() << QVariant(3333);
        // The written variant holds text, and the number type makes the write convert it, so the
        // read returns the int 5555.
        QTest::newRow("port from text") << QByteArray(portKey) << ZnPrefDWORD << 2
                                        << QVariant(QStringLiteral("5555")) << QByteArray() << QVariant(5555);
        // The key's default is true, so this row fails if a stored false is mistaken for a missing
        // value.
        QTest::newRow("bool false over true default")
            << QByteArray("tuio mouse emulation") << ZnPrefBool << 0 << QVariant(false) << QByteArray("false")
            << QVariant(false);
        QTest::newRow("bool true") << QByteArray(rateKey) << ZnPrefBool << 0 << QVariant(true)
                                   << QByteArray("true") << QVariant(true);
        // The value is converted to a bool before it is stored, so the text is "true" and not "1".
        QTest::newRow("bool from number")
            << QByteArray(rateKey) << ZnPrefBool << 0 << QVariant(1) << QByteArray("true") << QVariant(true);
        QTest::newRow("list") << QByteArray(appsKey) << ZnPrefStringList << 0
                              << QVariant(QStringList{QStringLiteral("b.exe"), QStringLiteral("a.exe")})
                              << QByteArray("b.exe/a.exe")
                              << QVariant(QStringList{QStringLiteral("b.exe"), QStringLiteral("a.exe")});
        QTest::newRow("empty list") << QByteArray(appsKey) << ZnPrefStringList << 0 << QVariant(QStringList())
                                    << QByteArray("") << QVariant(QStringList());
        // The slash separates the items and is not escaped. Joining x, an empty item, dir/app and
        // y gives "x//dir/app/y"; splitting that drops the empty part and cuts dir/app in two.
        // Four items go in and four others come out.
        QTest::newRow("list with slash and empty parts")
            << QByteArray(appsKey) << ZnPrefStringList << 0
            << QVariant(QStringList{QStringLiteral("x"), QString(), QStringLiteral("dir/app"),
                                    QStringLiteral("y")})
            << QByteArray("x//dir/app/y")
            << QVariant(QStringList{QStringLiteral("x"), QStringLiteral("dir"), QStringLiteral("app"),
                                    QStringLiteral("y")});
    }

    // A write stores the value in its typed form, and the read gives it back.
    void roundTrip()
    {
        QFETCH(QByteArray, key);
        QFETCH(ZnPrefType, type);
        QFETCH(int, device);
        QFETCH(QVariant, written);
        QFETCH(QByteArray, stored);
        QFETCH(QVariant, expected);
        // Device numbers are a single byte, so a row can use 0 to 255.
        const auto handle = static_cast<unsigned char>(device);
        QVERIFY(prefSetSetting(key.constData(), written, type, handle));
        // Numbers have a null stored column and are checked only by the typed read below. An empty
        // text is not null and is compared.
        if (!stored.isNull())
            QCOMPARE(rawText(handle, key.constData()), stored);
        compareVariants(prefGetSetting(key.constData(), type, handle), expected);
    }

    void storedText_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<ZnPrefType>("type");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("refused"); // the log line's start, or empty: none
        const QString notBool = QStringLiteral("Setting \"tuio test key\" is %1, not true or false");
        // Neither case nor surrounding spaces matter: "On" and " yes " both read as true.
        for (const char* yes : {"true", "TRUE", "True", "1", "yes", "YES", "on", "On", " yes "})
            QTest::addRow("%s", yes) << QByteArray(yes) << ZnPrefBool << QVariant(true) << QString();
        for (const char* no : {"false", "FALSE", "0", "no", "No", "off", "OFF"})
            QTest::addRow("%s", no) << QByteArray(no) << ZnPrefBool << QVariant(false) << QString();
        // Neither: the default (false for a key without one), and the key and value named.
        for (const char* neither : {"maybe", "2", "yess", "truefalse", "-1"})
            QTest::addRow("%s is neither", neither)
                << QByteArray(neither) << ZnPrefBool << QVariant(false) << notBool.arg(QLatin1String(neither));
        // Empty parts are dropped at both ends and in the middle, leaving a and b.
        QTest::newRow("list edges") << QByteArray("/a//b/") << ZnPrefStringList
                                    << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}) << QString();
        QTest::newRow("only slashes") << QByteArray("//") << ZnPrefStringList << QVariant(QStringList())
                                      << QString();
        // Text that is no number reads as 0, since this key has no default, and the log line names
        // the key and the text.
        QTest::newRow("number as text") << QByteArray("banana") << ZnPrefDWORD << QVariant(0)
                                        << QStringLiteral("Setting \"tuio test key\" is banana, not a number");
    }

    // Texts put into the store by another program.
    void storedText()
    {
        QFETCH(QByteArray, stored);
        QFETCH(ZnPrefType, type);
        QFETCH(QVariant, expected);
        QFETCH(QString, refused);
        // Goes straight to the driver, as prefSetSetting would turn the value into the store's own
        // spelling first.
        DLL_ZnApiSetSettingSZ(0, "tuio test key", stored.constData());
        QString said;
        // This overload takes the driver library and hands the log line back through its last
        // argument, so the line can be checked without catching messages.
        compareVariants(prefGetSetting(ZnDriverApi::library(), "tuio test key", type, 0, &said), expected);
        // Rows without an expected line demand silence. For the others only the start is compared,
        // so the rest of the line may change.
        if (refused.isEmpty())
            QVERIFY2(said.isEmpty(), qPrintable(said));
        else
            QVERIFY2(said.startsWith(refused), qPrintable(said));
    }

    // The store writes only its own spellings, whatever was read.
    void boolWritesTrueOrFalse()
    {
        DLL_ZnApiSetSettingSZ(0, rateKey, "yes");
        QVERIFY(prefGetSetting(rateKey, ZnPrefBool, 0).toBool());
        // Writing back what was read turns the foreign "yes" into "true".
        QVERIFY(prefSetSetting(rateKey, prefGetSetting(rateKey, ZnPrefBool, 0), ZnPrefBool, 0));
        QCOMPARE(rawText(0, rateKey), QByteArray("true"));
        QVERIFY(prefSetSetting(rateKey, false, ZnPrefBool, 0));
        QCOMPARE(rawText(0, rateKey), QByteArray("false"));
    }

    void webSocketOrigins_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("expected");
        const QString kiosk = QStringLiteral("https://kiosk.example.org:8443");
        const QString wall = QStringLiteral("http://wall.example");
        QTest::newRow("one origin with a port")
            << QByteArray("https://kiosk.example.org:8443") << QStringList{kiosk};
        // Leading, trailing and repeated spaces must not give empty origins.
        QTest::newRow("spaces") << QByteArray(" https://kiosk.example.org:8443   http://wall.example ")
                                << QStringList{kiosk, wall};
        // The trailing comma must not add an empty origin at the end.
        QTest::newRow("commas") << QByteArray("https://kiosk.example.org:8443,http://wall.example,")
                                << QStringList{kiosk, wall};
        QTest::newRow("none") << QByteArray("") << QStringList();
    }

    // Origins are URLs: the stored text keeps each whole, and a listed page is let in.
    void webSocketOrigins()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, expected);
        DLL_ZnApiSetSettingSZ(0, "tuio websocket origins", stored.constData());
        const QStringList origins = TUIOStreams::configFromSettings().extraOrigins;
        QCOMPARE(origins, expected);
        for (const QString& origin : expected)
            QVERIFY(webSocketOriginAllowed(origin, origins));
        // Checked for every row. With no origins stored the loop above does nothing, and this
        // refusal is the check of the allowed origins that remains.
        QVERIFY(!webSocketOriginAllowed(QStringLiteral("https://elsewhere.example"), origins));
    }

    // A display without a value of its own gets the built-in default, not the driver-wide value.
    void displayReadsDoNotFallBack()
    {
        prefSetSetting(hostKey, QStringLiteral("10.9.9.9"), ZnPrefString, 0);
        prefSetSetting(portKey, 4000, ZnPrefDWORD, 0);
        compareVariants(prefGetSetting(hostKey, ZnPrefString, 6), QVariant(QStringLiteral("127.0.0.1")));
        compareVariants(prefGetSetting(portKey, ZnPrefDWORD, 6), QVariant(3333));
        // Display 7 has a value of its own, but an empty one. It too leads to the built-in default
        // and not to 10.9.9.9.
        prefSetSetting(hostKey, QString(), ZnPrefString, 7);
        compareVariants(prefGetSetting(hostKey, ZnPrefString, 7), QVariant(QStringLiteral("127.0.0.1")));
        // Shows that the driver-wide value was really stored, so the defaults above do not come
        // from a failed write.
        compareVariants(prefGetSetting(hostKey, ZnPrefString, 0), QVariant(QStringLiteral("10.9.9.9")));
    }

    // An override is returned as given, for every device and whatever type is asked; writes still reach the
    // store.
    void overridesWin()
    {
        // Devices 0 and 2 get different stored hosts, so a read that misses the override shows
        // which value it took.
        prefSetSetting(hostKey, QStringLiteral("10.0.0.1"), ZnPrefString, 0);
        prefSetSetting(hostKey, QStringLiteral("10.0.0.2"), ZnPrefString, 2);
        QVERIFY(!prefIsOverridden(hostKey));
        prefSetOverride(hostKey, QStringLiteral("first"));
        // The second override for a key replaces the first.
        prefSetOverride(hostKey, QStringLiteral("192.168.1.50"));
        // Larger than any 16-bit port, to show that an override is neither cut nor checked for
        // range.
        prefSetOverride(portKey, 70000);
        QVERIFY(prefIsOverridden(hostKey));
        QVERIFY(prefIsOverridden(portKey));
        QVERIFY(!prefIsOverridden(rateKey));
        // Covers devices with a stored host (0 and 2), one without (1) and the largest handle,
        // 255.
        for (int device : {0, 1, 2, 255}) {
            const auto handle = static_cast<unsigned char>(device);
            compareVariants(prefGetSetting(hostKey, ZnPrefString, handle),
                            QVariant(QStringLiteral("192.168.1.50")));
            // A number is asked for, yet the text comes back unconverted, so callers have to
            // expect the override's own type.
            compareVariants(prefGetSetting(hostKey, ZnPrefDWORD, handle),
                            QVariant(QStringLiteral("192.168.1.50")));
            compareVariants(prefGetSetting(portKey, ZnPrefDWORD, handle), QVariant(70000));
        }
        prefSetSetting(hostKey, QStringLiteral("10.0.0.3"), ZnPrefString, 0);
        // rawText asks the driver directly and so sees past the override.
        QCOMPARE(rawText(0, hostKey), QByteArray("10.0.0.3"));
        compareVariants(prefGetSetting(hostKey, ZnPrefString, 0), QVariant(QStringLiteral("192.168.1.50")));
        // The two keys differ only in their last byte, so they are told apart only if the whole
        // UTF-8 name is compared.
        prefSetOverride("tuio cl\xc3\xa9", 5);
        QVERIFY(prefIsOverridden("tuio cl\xc3\xa9"));
        QVERIFY(!prefIsOverridden("tuio cl\xc3\xa8"));
        compareVariants(prefGetSetting("tuio cl\xc3\xa9", ZnPrefString, 0), QVariant(5));
        // Host, port and the accented key: the host was overridden twice but counts once.
        QCOMPARE(prefOverrides.size(), 3);
    }

    void unknownType_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("0") << 0;
        QTest::newRow("5") << 5;
    }

    // An unknown type logs one line, reads as an invalid variant and writes nothing.
    void unknownType()
    {
        QFETCH(int, type);
        // The cast yields values that the preference functions do not know, which a caller could
        // pass by the same means.
        const auto prefType = static_cast<ZnPrefType>(type);
        // Has to come before the call that logs. Qt Test also fails the test if the announced
        // message does not arrive, so this checks the log line as well.
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(QStringLiteral("Warning: getting unknown pref type %1 for key tuio host").arg(type)));
        const QVariant value = prefGetSetting(hostKey, prefType, 0);
        // A caller that does not test for validity still gets an empty text or 0, as the next two
        // lines show.
        QVERIFY(!value.isValid());
        QCOMPARE(value.toString(), QString());
        QCOMPARE(value.toInt(), 0);
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(QStringLiteral("Warning: setting unknown pref type %1 for key tuio host").arg(type)));
        QVERIFY(!prefSetSetting(hostKey, QStringLiteral("10.0.0.1"), prefType, 0));
        // The refused write left no text behind, so the read below falls back to the default.
        QVERIFY(rawText(0, hostKey).isEmpty());
        QCOMPARE(prefGetSetting(hostKey, ZnPrefString, 0).toString(), QStringLiteral("127.0.0.1"));
    }

    void longValue_data()
    {
        QTest::addColumn<QString>("written");
        // All three rows come to 600 bytes in UTF-8 (600 x 1, 300 x 2, 200 x 3), more than the 511
        // that fit.
        QTest::newRow("600 ascii bytes") << QString(600, QLatin1Char('x'));
        QTest::newRow("300 two-byte characters") << QString(300, QChar(0x00e9));
        QTest::newRow("200 three-byte characters") << QString(200, QChar(0x4f8b));
    }

    // A value longer than the read buffer comes back cut to at most 511 bytes, as whole characters.
    void longValue()
    {
        QFETCH(QString, written);
        prefSetSetting(hostKey, written, ZnPrefString, 0);
        // The longest run of whole characters within 511 bytes. With one byte each, 511 % 1 is 0
        // and 511 remain; with two or three, 511 % 2 and 511 % 3 are both 1 and 510 remain.
        QCOMPARE(rawText(0, hostKey).size(), 511 - 511 % written.left(1).toUtf8().size());
        const QString read = prefGetSetting(hostKey, ZnPrefString, 0).toString();
        QVERIFY(read.toUtf8().size() <= 511);
        // Guards against cutting far more than the one character that does not fit.
        QVERIFY(read.toUtf8().size() > 500);
        // Half a character at the cut would decode to something that is not in the written text,
        // and the prefix would no longer match.
        QVERIFY(written.startsWith(read));
    }

    // Readers on other threads while the main thread writes: every read sees one of the written values.
    void concurrentReads()
    {
        // Set before the readers start and left alone until they end, so the table of overrides
        // does not change while they read it.
        prefSetOverride("tuio hide cursor", true);
        const QStringList hosts{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
        // Stored before the readers start, because the default host is not in the list and would
        // count as bad. The port is not written beforehand, which is why 3333 is accepted below.
        prefSetSetting(hostKey, hosts.first(), ZnPrefString, 0);
        prefSetSetting(rateKey, true, ZnPrefBool, 0);

        // The readers only count. QVERIFY and QCOMPARE would merely return from the lambda, so the
        // checks are made on the main thread after the join.
        std::atomic<int> bad{0};
        std::atomic<int> reads{0};
        std::atomic<bool> written{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                // The flag normally ends the loop; the limit bounds the work if the writes take
                // long.
                for (int i = 0; i < 20000 && !written; ++i) {
                    ++reads;
                    const QString host = prefGetSetting(hostKey, ZnPrefString, 0).toString();
                    const int port = prefGetSetting(portKey, ZnPrefDWORD, 0).toInt();
                    const bool hide = prefGetSetting("tuio hide cursor", ZnPrefBool, 0).toBool();
                    // Both values are right at some moment, so the result is ignored and the call
                    // only adds another concurrent read.
                    prefGetSetting(rateKey, ZnPrefBool, 0);
                    if (!hosts.contains(host) || (port != 3333 && port != 4000 && port != 4001) || !hide)
                        ++bad;
                }
            });
        }
        // Each write replaces the file with an fsync, so a few dozen keep the test quick.
        for (int i = 0; i < 40; ++i) {
            prefSetSetting(hostKey, hosts.at(i % 2), ZnPrefString, 0);
            // Alternates between 4000 and 4001. Host and port are separate writes, so a reader may
            // see a new host with an old port; each is judged on its own.
            prefSetSetting(portKey, 4000 + i % 2, ZnPrefDWORD, 0);
            prefSetSetting(rateKey, i % 2 == 0, ZnPrefBool, 0);
        }
        written = true;
        // Comes before any check that could return early: destroying a thread that was not joined
        // ends the program, and the lambdas use this function's locals by reference.
        for (auto& reader : readers)
            reader.join();
        // With three readers, more than three rounds mean that at least one of them read
        // repeatedly.
        QVERIFY(reads > 3);
        QCOMPARE(bad.load(), 0);
        // Still just the hidden cursor: neither reads nor writes add overrides.
        QCOMPARE(prefOverrides.size(), 1);
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(PrefsTest)
#include "tst_prefs.moc"

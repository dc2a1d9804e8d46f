#include "caldavprotocol.h"
#include "carddavprotocol.h"
#include "davprotocolbase.h"
#include "groupdavprotocol.h"
#include "protocolinfo.h"

#include <QTest>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

using namespace Ossel;

namespace {

// Records every message and hands it on, so QTest::ignoreMessage still sees it.
class MessageRecorder
{
public:
    MessageRecorder()
    {
        recorded().clear();
        previous() = qInstallMessageHandler(&MessageRecorder::handle);
    }
    ~MessageRecorder() { qInstallMessageHandler(previous()); }

    static QStringList &recorded()
    {
        static QStringList messages;
        return messages;
    }

private:
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        recorded().append(QString::number(type) + QLatin1Char(' ')
            + QString::fromLatin1(context.category) + QLatin1Char(' ') + text);
        previous()(type, context, text);
    }
};

QString criticalMessage(const QString &text)
{
    return QString::number(QtCriticalMsg) + QStringLiteral(" plinth.dav ") + text;
}

} // namespace

class TestDialectRegistry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First, so that it sees the registry before anything else has used it.
    void firstUseFromSeveralThreads();
    void oneDialectPerProtocol_data();
    void oneDialectPerProtocol();
    void unknownProtocol_data();
    void unknownProtocol();
    void dialectAnswers_data();
    void dialectAnswers();
    void protocolInfo_data();
    void protocolInfo();
    void listMimeTypes_data();
    void listMimeTypes();
    void listMimeTypesFor_data();
    void listMimeTypesFor();
};

void TestDialectRegistry::firstUseFromSeveralThreads()
{
    std::atomic<bool> go {false};
    std::vector<const DavProtocolBase *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&go, &seen, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = dialectForProtocol(CardDav);
        });
    }
    go.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    QVERIFY(seen.front());
    for (const DavProtocolBase *dialect : seen) {
        QCOMPARE(dialect, seen.front());
    }
    QCOMPARE(dialectForProtocol(CardDav), seen.front());
}

void TestDialectRegistry::oneDialectPerProtocol_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("CalDav") << int(CalDav);
    QTest::newRow("CardDav") << int(CardDav);
    QTest::newRow("GroupDav") << int(GroupDav);
}

void TestDialectRegistry::oneDialectPerProtocol()
{
    QFETCH(int, protocol);
    const DavProtocolBase *dialect = dialectForProtocol(Protocol(protocol));
    QVERIFY(dialect);
    QCOMPARE(dialectForProtocol(Protocol(protocol)), dialect);

    const bool isCaldav = dynamic_cast<const CaldavProtocol *>(dialect);
    const bool isCarddav = dynamic_cast<const CarddavProtocol *>(dialect);
    const bool isGroupdav = dynamic_cast<const GroupdavProtocol *>(dialect);
    QCOMPARE(isCaldav, protocol == CalDav);
    QCOMPARE(isCarddav, protocol == CardDav);
    QCOMPARE(isGroupdav, protocol == GroupDav);
}

void TestDialectRegistry::unknownProtocol_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("3, one past the table") << 3;
    QTest::newRow("-1") << -1;
    QTest::newRow("int max") << std::numeric_limits<int>::max();
}

void TestDialectRegistry::unknownProtocol()
{
    QFETCH(int, protocol);
    const QString message = QStringLiteral("Unknown protocol: ") + QString::number(protocol);
    MessageRecorder recorder;
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(message));
    QCOMPARE(dialectForProtocol(Protocol(protocol)), nullptr);
    QCOMPARE(MessageRecorder::recorded(), QStringList {criticalMessage(message)});
}

void TestDialectRegistry::dialectAnswers_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("hasPrincipals");
    QTest::addColumn<bool>("listsWithReport");
    QTest::addColumn<bool>("useMultiget");
    QTest::addColumn<QString>("homeSet");
    QTest::addColumn<QString>("homeSetNS");
    QTest::addColumn<QString>("multigetNamespace"); // empty: not a multiget dialect
    QTest::addColumn<QString>("multigetDataTag");

    const QString caldav = QStringLiteral("urn:ietf:params:xml:ns:caldav");
    const QString carddav = QStringLiteral("urn:ietf:params:xml:ns:carddav");
    QTest::newRow("CalDav") << int(CalDav) << true << true << true
                            << QStringLiteral("calendar-home-set") << caldav << caldav
                            << QStringLiteral("calendar-data");
    QTest::newRow("CardDav") << int(CardDav) << true << false << true
                             << QStringLiteral("addressbook-home-set") << carddav << carddav
                             << QStringLiteral("address-data");
    QTest::newRow("GroupDav") << int(GroupDav) << false << false << false << QString() << QString()
                              << QString() << QString();
}

void TestDialectRegistry::dialectAnswers()
{
    QFETCH(int, protocol);
    QFETCH(bool, hasPrincipals);
    QFETCH(bool, listsWithReport);
    QFETCH(bool, useMultiget);
    QFETCH(QString, homeSet);
    QFETCH(QString, homeSetNS);
    QFETCH(QString, multigetNamespace);
    QFETCH(QString, multigetDataTag);

    const DavProtocolBase *dialect = dialectForProtocol(Protocol(protocol));
    QCOMPARE(dialect->hasPrincipals(), hasPrincipals);
    QCOMPARE(dialect->listsWithReport(), listsWithReport);
    QCOMPARE(dialect->useMultiget(), useMultiget);
    QCOMPARE(dialect->principalHomeSet(), homeSet);
    QCOMPARE(dialect->principalHomeSetNS(), homeSetNS);

    // Callers learn multiget support from the dialect's type, and it agrees with useMultiget.
    const auto *multiget = dynamic_cast<const DavMultigetProtocol *>(dialect);
    QCOMPARE(multiget != nullptr, useMultiget);
    if (multiget) {
        QCOMPARE(multiget->multigetNamespace(), multigetNamespace);
        QCOMPARE(multiget->multigetDataTag(), multigetDataTag);
    }
}

void TestDialectRegistry::protocolInfo_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("useMultiget");
    QTest::addColumn<QString>("homeSet");
    QTest::addColumn<QString>("homeSetNS");

    QTest::newRow("CalDav") << int(CalDav) << true << QStringLiteral("calendar-home-set")
                            << QStringLiteral("urn:ietf:params:xml:ns:caldav");
    QTest::newRow("CardDav") << int(CardDav) << true << QStringLiteral("addressbook-home-set")
                             << QStringLiteral("urn:ietf:params:xml:ns:carddav");
    QTest::newRow("GroupDav") << int(GroupDav) << false << QString() << QString();
    QTest::newRow("3, no dialect") << 3 << false << QString() << QString();
    QTest::newRow("-1, no dialect") << -1 << false << QString() << QString();
}

void TestDialectRegistry::protocolInfo()
{
    QFETCH(int, protocol);
    QFETCH(bool, useMultiget);
    QFETCH(QString, homeSet);
    QFETCH(QString, homeSetNS);

    // Each question asks the registry once; for a value without dialect it says so each time.
    const bool known = protocol >= CalDav && protocol <= GroupDav;
    const QString message = QStringLiteral("Unknown protocol: ") + QString::number(protocol);
    const QString logged = criticalMessage(message);
    const QStringList expected = known ? QStringList() : QStringList {logged, logged, logged};
    MessageRecorder recorder;
    for (int i = 0; i < expected.size(); ++i) {
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(message));
    }
    QCOMPARE(ProtocolInfo::useMultiget(Protocol(protocol)), useMultiget);
    QCOMPARE(ProtocolInfo::principalHomeSet(Protocol(protocol)), homeSet);
    QCOMPARE(ProtocolInfo::principalHomeSetNS(Protocol(protocol)), homeSetNS);
    QCOMPARE(MessageRecorder::recorded(), expected);
}

void TestDialectRegistry::listMimeTypes_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QStringList>("types");
    QTest::newRow("CalDav") << int(CalDav)
                            << QStringList {
                                   QStringLiteral("application/x-vnd.vessa.calendar.event"),
                                   QStringLiteral("application/x-vnd.vessa.calendar.todo"),
                                   QStringLiteral("application/x-vnd.vessa.calendar.journal")};
    QTest::newRow("CardDav") << int(CardDav) << QStringList {QStringLiteral("text/directory")};
    QTest::newRow("GroupDav") << int(GroupDav) << QStringList {QString()};
    QTest::newRow("3, no dialect") << 3 << QStringList();
}

void TestDialectRegistry::listMimeTypes()
{
    QFETCH(int, protocol);
    QFETCH(QStringList, types);
    if (types.isEmpty()) {
        QTest::ignoreMessage(QtCriticalMsg, "Unknown protocol: 3");
    }
    QCOMPARE(ProtocolInfo::listMimeTypes(Protocol(protocol)), types);
}

void TestDialectRegistry::listMimeTypesFor_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("types");
    const QString event = QStringLiteral("application/x-vnd.vessa.calendar.event");
    const QString todo = QStringLiteral("application/x-vnd.vessa.calendar.todo");
    const QString journal = QStringLiteral("application/x-vnd.vessa.calendar.journal");
    const QStringList calendar {event, todo, journal};
    const QStringList cards {QStringLiteral("text/directory")};
    const QStringList groupdav {QString()};
    QTest::newRow("CalDav, its own type") << int(CalDav) << todo << QStringList {todo};
    QTest::newRow("CalDav, its own type in another case")
        << int(CalDav) << todo.toUpper() << QStringList();
    QTest::newRow("CalDav, text/calendar")
        << int(CalDav) << QStringLiteral("text/calendar") << calendar;
    QTest::newRow("CalDav, another case, blanks and a charset")
        << int(CalDav) << QStringLiteral(" TEXT/Calendar ;charset=UTF-8 ") << calendar;
    QTest::newRow("CalDav, events")
        << int(CalDav) << QStringLiteral("text/calendar; component=VEVENT") << QStringList {event};
    QTest::newRow("CalDav, journal entries, quoted, lower case")
        << int(CalDav) << QStringLiteral("text/calendar;charset=utf-8;Component=\"vjournal\"")
        << QStringList {journal};
    QTest::newRow("CalDav, a component it does not list")
        << int(CalDav) << QStringLiteral("text/calendar; component=VFREEBUSY") << QStringList();
    QTest::newRow("CalDav, text/vcard")
        << int(CalDav) << QStringLiteral("text/vcard") << QStringList();
    QTest::newRow("CalDav, no type") << int(CalDav) << QString() << QStringList();
    QTest::newRow("CardDav, text/vcard") << int(CardDav) << QStringLiteral("text/vcard") << cards;
    QTest::newRow("CardDav, text/x-vcard")
        << int(CardDav) << QStringLiteral("Text/X-VCard; version=3.0") << cards;
    QTest::newRow("CardDav, its own type")
        << int(CardDav) << QStringLiteral("text/directory") << cards;
    QTest::newRow("CardDav, text/calendar")
        << int(CardDav) << QStringLiteral("text/calendar") << QStringList();
    QTest::newRow("GroupDav, text/calendar")
        << int(GroupDav) << QStringLiteral("text/calendar") << groupdav;
    QTest::newRow("GroupDav, to-dos")
        << int(GroupDav) << QStringLiteral("text/calendar; component=VTODO") << groupdav;
    QTest::newRow("GroupDav, text/vcard")
        << int(GroupDav) << QStringLiteral("text/vcard") << groupdav;
    QTest::newRow("GroupDav, text/x-vcard")
        << int(GroupDav) << QStringLiteral("text/x-vcard") << groupdav;
    QTest::newRow("GroupDav, its own empty type") << int(GroupDav) << QString() << groupdav;
    QTest::newRow("GroupDav, text/directory")
        << int(GroupDav) << QStringLiteral("text/directory") << QStringList();
    QTest::newRow("GroupDav, image/png")
        << int(GroupDav) << QStringLiteral("image/png") << QStringList();
    QTest::newRow("3, no dialect") << 3 << QStringLiteral("text/calendar") << QStringList();
}

void TestDialectRegistry::listMimeTypesFor()
{
    QFETCH(int, protocol);
    QFETCH(QString, type);
    QFETCH(QStringList, types);
    if (protocol == 3) {
        QTest::ignoreMessage(QtCriticalMsg, "Unknown protocol: 3");
    }
    QCOMPARE(ProtocolInfo::listMimeTypesFor(Protocol(protocol), type), types);
}

QTEST_GUILESS_MAIN(TestDialectRegistry)

#include "tst_dialectregistry.moc"

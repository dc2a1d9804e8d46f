/*
 * Checks a cache that keeps an ETag per remote id and, apart from that, marks ids as changed. The
 * tests pin how the two interact: setEtag() stores a tag and clears the mark, setEtagInternal()
 * stores a tag and leaves the mark, and removeEtag() drops both. A mark can exist without a tag,
 * and then the id is missing from urls() and contains().
 */
#include "etagcache.h"

#include <QTest>

using Ossel::EtagCache;

namespace {

// Reaches the protected setter, as a cache of the caller's own would.
class OwnCache : public EtagCache
{
public:
    using EtagCache::setEtagInternal;
};

} // namespace

class TestEtagCache : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void etagChanged_data();
    void etagChanged();
    void changeMarks();
    void markWithoutEtag();
    void removeEtag();
    void urlsInKeyOrder();
};

// Tags are compared as plain strings, so missing quotes, another case or a W/ prefix each count as
// a change.
void TestEtagCache::etagChanged_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<bool>("changed");
    QTest::newRow("same") << QStringLiteral("\"abc\"") << false;
    QTest::newRow("without quotes") << QStringLiteral("abc") << true;
    QTest::newRow("other case") << QStringLiteral("\"ABC\"") << true;
    QTest::newRow("weak form") << QStringLiteral("W/\"abc\"") << true;
}

void TestEtagCache::etagChanged()
{
    QFETCH(QString, reference);
    QFETCH(bool, changed);
    EtagCache cache;
    // An id without a stored tag counts as changed for whatever reference is passed.
    QVERIFY(cache.etagChanged(QStringLiteral("/c/1.ics"), reference));
    cache.setEtag(QStringLiteral("/c/1.ics"), QStringLiteral("\"abc\""));
    QCOMPARE(cache.etagChanged(QStringLiteral("/c/1.ics"), reference), changed);
    QVERIFY(cache.contains(QStringLiteral("/c/1.ics")));
    QCOMPARE(EtagCache::staticMetaObject.className(), "Ossel::EtagCache");
}

void TestEtagCache::changeMarks()
{
    OwnCache cache;
    cache.markAsChanged(QStringLiteral("a"));
    cache.setEtag(QStringLiteral("a"), QStringLiteral("\"1\""));
    QVERIFY(!cache.isOutOfDate(QStringLiteral("a")));

    // The same order of calls as above, but through the protected setter: the tag is stored, yet
    // the id stays out of date.
    cache.markAsChanged(QStringLiteral("b"));
    cache.setEtagInternal(QStringLiteral("b"), QStringLiteral("\"2\""));
    QVERIFY(cache.isOutOfDate(QStringLiteral("b")));
    QCOMPARE(cache.changedRemoteIds(), QStringList {QStringLiteral("b")});
    QVERIFY(!cache.etagChanged(QStringLiteral("b"), QStringLiteral("\"2\"")));
}

void TestEtagCache::markWithoutEtag()
{
    EtagCache cache;
    cache.markAsChanged(QStringLiteral("new"));
    // Marking twice must leave a single entry in changedRemoteIds().
    cache.markAsChanged(QStringLiteral("new"));
    QVERIFY(cache.isOutOfDate(QStringLiteral("new")));
    QCOMPARE(cache.changedRemoteIds(), QStringList {QStringLiteral("new")});
    QVERIFY(cache.urls().isEmpty());
    QVERIFY(!cache.contains(QStringLiteral("new")));
}

void TestEtagCache::removeEtag()
{
    EtagCache cache;
    cache.setEtag(QStringLiteral("x"), QStringLiteral("\"1\""));
    cache.markAsChanged(QStringLiteral("x"));
    cache.removeEtag(QStringLiteral("x"));
    QVERIFY(!cache.contains(QStringLiteral("x")));
    // The reference equals the tag just removed, so only a missing entry can make this true.
    QVERIFY(cache.etagChanged(QStringLiteral("x"), QStringLiteral("\"1\"")));
    QVERIFY(!cache.isOutOfDate(QStringLiteral("x")));
    cache.setEtag(QStringLiteral("y"), QStringLiteral("\"2\""));
    cache.removeEtag(QStringLiteral("unknown"));
    QCOMPARE(cache.urls(), QStringList {QStringLiteral("y")});
    QVERIFY(cache.changedRemoteIds().isEmpty());
}

void TestEtagCache::urlsInKeyOrder()
{
    EtagCache cache;
    cache.setEtag(QStringLiteral("b"), QStringLiteral("1"));
    cache.setEtag(QStringLiteral("a"), QStringLiteral("2"));
    // Keys are case-sensitive and sorted by character code, so "B" is an entry of its own and
    // comes before "a" and "b".
    cache.setEtag(QStringLiteral("B"), QStringLiteral("3"));
    QCOMPARE(cache.urls(),
        (QStringList {QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
    // Setting a known key replaces its tag: the size stays 3 and "4" is now the current value.
    cache.setEtag(QStringLiteral("a"), QStringLiteral("4"));
    QCOMPARE(cache.urls().size(), 3);
    QVERIFY(!cache.etagChanged(QStringLiteral("a"), QStringLiteral("4")));
}

QTEST_GUILESS_MAIN(TestEtagCache)
#include "tst_etagcache.moc"

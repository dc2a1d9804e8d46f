#ifndef OSSEL_TESTSUPPORT_HOSTILEDOCUMENTS_H
#define OSSEL_TESTSUPPORT_HOSTILEDOCUMENTS_H

#include <QByteArray>
#include <QList>
#include <QPair>

/**
 * Answers a hostile or broken server may send in place of a multistatus document: each is
 * well-formed enough to reach the XML parser, and each must end as an unparsable body, fast and
 * in bounded memory.
 */
namespace HostileDocuments {

inline QByteArray opening()
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
}

/** One response nested in levels elements, all closed properly. */
inline QByteArray deepNesting(int levels = 100000)
{
    QByteArray document = opening() + "<d:multistatus xmlns:d=\"DAV:\"><d:response>";
    document.reserve(document.size() + levels * 9 + 64);
    for (int i = 0; i < levels; ++i) {
        document.append("<d:prop>");
    }
    for (int i = 0; i < levels; ++i) {
        document.append("</d:prop>");
    }
    return document + "</d:response></d:multistatus>";
}

/** Ten entities, each ten times the one before: a billion "lol" from a few hundred bytes. */
inline QByteArray billionLaughs()
{
    QByteArray dtd = "<!DOCTYPE d:multistatus [\n<!ENTITY lol0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY lol" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j) {
            dtd += "&lol" + QByteArray::number(i - 1) + ';';
        }
        dtd += "\">\n";
    }
    return opening() + dtd
        + "]>\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/&lol9;.ics</d:href>"
          "</d:response></d:multistatus>";
}

/** One 50,000-character entity used 50,000 times: 2.5 GB of text from 300 KB. */
inline QByteArray quadraticBlowup(int size = 50000)
{
    const QByteArray uses = QByteArray("&big;").repeated(size);
    return opening() + "<!DOCTYPE d:multistatus [<!ENTITY big \"" + QByteArray(size, 'A')
        + "\">]>\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/" + uses
        + ".ics</d:href></d:response></d:multistatus>";
}

/** A response element carrying count attributes. */
inline QByteArray manyAttributes(int count = 50000)
{
    QByteArray document = opening() + "<d:multistatus xmlns:d=\"DAV:\"><d:response";
    document.reserve(document.size() + count * 16 + 128);
    for (int i = 0; i < count; ++i) {
        document.append(" a");
        document.append(QByteArray::number(i));
        document.append("=\"x\"");
    }
    return document + "><d:href>/c/a.ics</d:href></d:response></d:multistatus>";
}

/** An href made of an external entity, whose system identifier is systemId (a path or a URL). */
inline QByteArray externalEntity(const QByteArray &systemId)
{
    return opening() + "<!DOCTYPE d:multistatus [<!ENTITY ext SYSTEM \"" + systemId
        + "\">]>\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/&ext;.ics</d:href>"
          "<d:propstat><d:prop><d:getetag>&ext;</d:getetag><d:displayname>&ext;</d:displayname>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
          "</d:multistatus>";
}

/** A document whose whole content comes from an external DTD. */
inline QByteArray externalDtd(const QByteArray &systemId)
{
    return opening() + "<!DOCTYPE d:multistatus SYSTEM \"" + systemId
        + "\">\n<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/a.ics</d:href>"
          "</d:response></d:multistatus>";
}

/**
 * Every hostile document by name. The external ones name fileUrl (a file whose content must
 * never show) and httpUrl (an address that must never be requested).
 */
inline QList<QPair<QByteArray, QByteArray>> all(
    const QByteArray &fileUrl, const QByteArray &httpUrl)
{
    return {
        {"100,000 levels", deepNesting()},
        {"billion laughs", billionLaughs()},
        {"quadratic entity", quadraticBlowup()},
        {"50,000 attributes", manyAttributes()},
        {"external entity, file", externalEntity(fileUrl)},
        {"external entity, http", externalEntity(httpUrl)},
        {"external DTD, http", externalDtd(httpUrl)},
    };
}

} // namespace HostileDocuments

#endif

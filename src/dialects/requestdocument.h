#ifndef OSSEL_REQUESTDOCUMENT_H
#define OSSEL_REQUESTDOCUMENT_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <initializer_list>

namespace Ossel {

/** An element name as servers match it: namespace URI and local name. */
struct QualifiedName
{
    QString namespaceURI;
    QString localName;
};

/**
 * Creates the root element of @p document, which must still be empty. Takes the document by
 * reference: a default QDomDocument only gets its tree when first used, so a copy would not do.
 */
QDomElement appendRoot(
    QDomDocument &document, const QString &namespaceURI, const QString &localName);

/**
 * Appends a new unprefixed element to @p parent and returns it. Every request element is
 * created this way or by appendRoot(), so none lacks its namespace.
 */
QDomElement appendElement(
    QDomElement parent, const QString &namespaceURI, const QString &localName);

/** A DAV "propfind" body asking for @p properties, in that order. */
QDomDocument propfindDocument(std::initializer_list<QualifiedName> properties);

/**
 * The text of a request document exactly as QDomDocument::toString(1) writes it. QtXml asks its
 * UTF-8 codec about every single character, which makes a multiget of a thousand hrefs cost
 * more than parsing its answer; this writes the same text directly. Documents holding anything
 * but elements, attributes without namespace and text, or characters QtXml might write as
 * references, go through toString(1) itself.
 */
QString requestText(const QDomDocument &document);

/**
 * requestText() of the document with appendHrefs(root, hrefs) applied, written without
 * building an element for each href. The document is changed only where it needs QtXml's own
 * writer.
 */
QString requestTextWithHrefs(QDomDocument document, const QStringList &hrefs);

/** Appends one DAV "href" element per entry of @p hrefs, in order, each holding that text. */
void appendHrefs(QDomElement parent, const QStringList &hrefs);

/**
 * The path of an item URL as a multiget href, the URL parsed as user input: no scheme,
 * authority, query or fragment.
 */
QString multigetHrefPath(const QString &itemUrl);
/** multigetHrefPath() of each item URL, in their order. */
QStringList multigetHrefPaths(const QStringList &itemUrls);
/**
 * The multiget href of each item URL, in their order: its path, as multigetHrefPath() gives
 * it, where the item is on the request's origin (the scheme, host and port of requestUrl; an
 * item URL without a host names a path there too), which servers that read hrefs as paths
 * need; the whole URL otherwise. A password must never end up in a request body, so user
 * info is dropped from the whole URL too.
 */
QStringList multigetHrefsFor(const QStringList &itemUrls, const QUrl &requestUrl);

} // namespace Ossel

#endif

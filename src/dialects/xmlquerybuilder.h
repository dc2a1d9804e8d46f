#ifndef OSSEL_XMLQUERYBUILDER_H
#define OSSEL_XMLQUERYBUILDER_H

#include <QDomDocument>
#include <QMap>
#include <QString>
#include <QVariant>

namespace Ossel {

/** Names of the builder parameters that callers set before buildDocument(). */
namespace QueryParam {
/** QString: lower bound of a listing's time range; only CalDAV listings read it. */
inline QString start()
{
    return QStringLiteral("start");
}
/** QString: upper bound of a listing's time range; only CalDAV listings read it. */
inline QString end()
{
    return QStringLiteral("end");
}
/** QStringList: the item URLs a multiget asks for. */
inline QString urls()
{
    return QStringLiteral("urls");
}
/** QUrl: the URL a multiget goes to, whose origin tells how its hrefs are written. */
inline QString requestUrl()
{
    return QStringLiteral("requestUrl");
}
} // namespace QueryParam

/**
 * Builds one request body of a dialect from named parameters. Each buildDocument() call makes
 * a new document: an unprefixed, namespace-aware element tree without XML declaration.
 */
class XMLQueryBuilder
{
public:
    XMLQueryBuilder() = default;
    virtual ~XMLQueryBuilder();

    /** The request document for the current parameters. */
    virtual QDomDocument buildDocument() const = 0;
    /**
     * The request body for the current parameters: requestText() of buildDocument(), which a
     * builder of many similar elements may write without building the tree.
     */
    virtual QString buildText() const;
    /** The MIME type of the items a listing document lists; empty where the dialect names none. */
    virtual QString mimeType() const = 0;

    /** Stores @p value under @p name, replacing an earlier value. */
    void setParam(const QString &name, const QVariant &value);
    /** The value stored under @p name, or an invalid QVariant. */
    QVariant param(const QString &name) const;

private:
    Q_DISABLE_COPY(XMLQueryBuilder)

    QMap<QString, QVariant> m_parameters;
};

} // namespace Ossel

#endif

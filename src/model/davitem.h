#ifndef OSSEL_DAVITEM_H
#define OSSEL_DAVITEM_H

#include "davurl.h"
#include "ossel_export.h"

#include <QByteArray>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QVector>

namespace Ossel {

class DavItemPrivate;

/**
 * One DAV resource, an iCalendar object or a vCard: its URL, the MIME type and bytes of its
 * payload, and the entity tag the server gave it, kept exactly as received. The payload is
 * never parsed.
 */
class OSSEL_EXPORT DavItem
{
public:
    using List = QVector<DavItem>;

    DavItem();
    DavItem(
        const DavUrl &url, const QString &contentType, const QByteArray &data, const QString &etag);
    DavItem(const DavItem &other);
    DavItem(DavItem &&other) noexcept;
    DavItem &operator=(const DavItem &other);
    DavItem &operator=(DavItem &&other) noexcept;
    ~DavItem();

    void swap(DavItem &other) noexcept { d.swap(other.d); }

    DavUrl url() const;
    void setUrl(const DavUrl &url);
    QString contentType() const;
    void setContentType(const QString &contentType);
    QByteArray data() const;
    void setData(const QByteArray &data);
    QString etag() const;
    void setEtag(const QString &etag);

private:
    QSharedDataPointer<DavItemPrivate> d;
};

/** Writes the URL, content type, payload and etag. */
OSSEL_EXPORT QDataStream &operator<<(QDataStream &stream, const DavItem &item);
/**
 * Reads what operator<< wrote. On a truncated or corrupt stream the stream's status says so and
 * the target becomes a default DavItem.
 */
OSSEL_EXPORT QDataStream &operator>>(QDataStream &stream, DavItem &item);

} // namespace Ossel

Q_DECLARE_SHARED(Ossel::DavItem)
Q_DECLARE_METATYPE(Ossel::DavItem)

#endif

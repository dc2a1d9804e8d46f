/*
 * Holds a DAV resource in an implicitly shared record and moves it through a QDataStream. Copies
 * share the record until a setter detaches one of them. The stream operators go through the public
 * getters and constructor, and nest the DavUrl operators for the address.
 */
#include "davitem.h"

#include <QDataStream>

namespace Ossel {

class DavItemPrivate : public QSharedData
{
public:
    DavUrl url;
    QString contentType;
    QByteArray data;
    QString etag;
};

DavItem::DavItem()
    : d(new DavItemPrivate)
{ }

DavItem::DavItem(
    const DavUrl &url, const QString &contentType, const QByteArray &data, const QString &etag)
    : d(new DavItemPrivate)
{
    d->url = url;
    d->contentType = contentType;
    d->data = data;
    d->etag = etag;
}

DavItem::DavItem(const DavItem &other) = default;
DavItem::DavItem(DavItem &&other) noexcept = default;
DavItem &DavItem::operator=(const DavItem &other) = default;
DavItem &DavItem::operator=(DavItem &&other) noexcept = default;
DavItem::~DavItem() = default;

DavUrl DavItem::url() const
{
    return d->url;
}

void DavItem::setUrl(const DavUrl &url)
{
    d->url = url;
}

QString DavItem::contentType() const
{
    return d->contentType;
}

void DavItem::setContentType(const QString &contentType)
{
    d->contentType = contentType;
}

QByteArray DavItem::data() const
{
    return d->data;
}

void DavItem::setData(const QByteArray &data)
{
    d->data = data;
}

QString DavItem::etag() const
{
    return d->etag;
}

void DavItem::setEtag(const QString &etag)
{
    d->etag = etag;
}

QDataStream &operator<<(QDataStream &stream, const DavItem &item)
{
    // This order is the stored format: operator>> reads the four values in the same sequence, and
    // no version number precedes them, so both must change together.
    stream << item.url() << item.contentType() << item.data() << item.etag();
    return stream;
}

QDataStream &operator>>(QDataStream &stream, DavItem &item)
{
    DavUrl url;
    QString contentType;
    QByteArray data;
    QString etag;
    // Reading into locals keeps half-read values out of the item: if the stream ends after the
    // content type, the target is reset as a whole.
    stream >> url >> contentType >> data >> etag;
    if (stream.status() != QDataStream::Ok) {
        item = DavItem();
        return stream;
    }
    item = DavItem(url, contentType, data, etag);
    return stream;
}

} // namespace Ossel

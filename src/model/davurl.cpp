/*
 * Pairs a URL with its protocol in an implicitly shared record and writes both to a QDataStream.
 * Setters detach the record, so a change to one copy does not reach the others. A default DavUrl
 * has an empty URL and the protocol CalDav.
 */
#include "davurl.h"

#include <QDataStream>

namespace Ossel {

class DavUrlPrivate : public QSharedData
{
public:
    Protocol protocol = CalDav;
    QUrl url;
};

DavUrl::DavUrl()
    : d(new DavUrlPrivate)
{ }

DavUrl::DavUrl(const QUrl &url, Protocol protocol)
    : d(new DavUrlPrivate)
{
    d->url = url;
    d->protocol = protocol;
}

DavUrl::DavUrl(const DavUrl &other) = default;
DavUrl::DavUrl(DavUrl &&other) noexcept = default;
DavUrl &DavUrl::operator=(const DavUrl &other) = default;
DavUrl &DavUrl::operator=(DavUrl &&other) noexcept = default;
DavUrl::~DavUrl() = default;

QUrl DavUrl::url() const
{
    return d->url;
}

void DavUrl::setUrl(const QUrl &url)
{
    d->url = url;
}

Protocol DavUrl::protocol() const
{
    return d->protocol;
}

void DavUrl::setProtocol(Protocol protocol)
{
    d->protocol = protocol;
}

QString DavUrl::toDisplayString() const
{
    QUrl url = d->url;
    // The login is cleared on a local copy, so the stored URL keeps it. QUrl::toDisplayString() by
    // itself would drop the password but leave the user name.
    url.setUserInfo(QString(), QUrl::TolerantMode);
    return url.toDisplayString();
}

QDataStream &operator<<(QDataStream &stream, const DavUrl &url)
{
    stream << QString::number(int(url.protocol())) << url.url();
    return stream;
}

QDataStream &operator>>(QDataStream &stream, DavUrl &url)
{
    QString protocol;
    QUrl address;
    stream >> protocol >> address;
    // The status is tested before the text is converted, since a failed read leaves an empty
    // protocol text, which would pass as CalDav.
    if (stream.status() != QDataStream::Ok) {
        url = DavUrl();
        return stream;
    }
    // A text that is no number reads as 0, CalDav; other numbers are kept as they are.
    url = DavUrl(address, Protocol(protocol.toInt(nullptr, 10)));
    return stream;
}

} // namespace Ossel

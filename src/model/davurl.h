#ifndef OSSEL_DAVURL_H
#define OSSEL_DAVURL_H

#include "ossel_export.h"
#include "protocol.h"

#include <QMetaType>
#include <QSharedDataPointer>
#include <QUrl>

class QDataStream;

namespace Ossel {

class DavUrlPrivate;

/**
 * A URL together with the dialect to speak to it. The URL may carry the user's credentials as
 * user info; toDisplayString() never shows them.
 */
class OSSEL_EXPORT DavUrl
{
public:
    DavUrl();
    DavUrl(const QUrl &url, Protocol protocol);
    DavUrl(const DavUrl &other);
    DavUrl(DavUrl &&other) noexcept;
    DavUrl &operator=(const DavUrl &other);
    DavUrl &operator=(DavUrl &&other) noexcept;
    ~DavUrl();

    void swap(DavUrl &other) noexcept { d.swap(other.d); }

    QUrl url() const;
    void setUrl(const QUrl &url);
    Protocol protocol() const;
    void setProtocol(Protocol protocol);

    /** The URL for people: without user name and password. */
    QString toDisplayString() const;

private:
    QSharedDataPointer<DavUrlPrivate> d;
};

/** Writes the protocol number as text, then the URL. */
OSSEL_EXPORT QDataStream &operator<<(QDataStream &stream, const DavUrl &url);
/**
 * Reads what operator<< wrote. On a truncated or corrupt stream the stream's status says so and
 * the target becomes a default DavUrl.
 */
OSSEL_EXPORT QDataStream &operator>>(QDataStream &stream, DavUrl &url);

} // namespace Ossel

Q_DECLARE_SHARED(Ossel::DavUrl)
Q_DECLARE_METATYPE(Ossel::DavUrl)

#endif

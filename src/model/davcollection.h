#ifndef OSSEL_DAVCOLLECTION_H
#define OSSEL_DAVCOLLECTION_H

#include "davurl.h"
#include "ossel_export.h"

#include <QColor>
#include <QFlags>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QVector>

namespace Ossel {

/** What the current user may do with a collection, one bit per WebDAV access privilege. */
enum Privilege {
    Read = 0x1,
    Write = 0x2,
    WriteProperties = 0x4,
    WriteContent = 0x8,
    Unlock = 0x10,
    ReadAcl = 0x20,
    ReadCurrentUserPrivilegeSet = 0x40,
    WriteAcl = 0x80,
    Bind = 0x100,
    Unbind = 0x200,
    All = 0x400,
};
Q_DECLARE_FLAGS(Privileges, Privilege)

class DavCollectionPrivate;

/**
 * One collection (calendar, task list, address book) as discovery reports it: address, name,
 * change tag, colour, what it holds, what the user may do with it, its sync token and whether
 * it answers the sync-collection report.
 */
class OSSEL_EXPORT DavCollection
{
public:
    using List = QVector<DavCollection>;

    /** What a collection may hold. */
    enum ContentType {
        VEvent = 0x1,
        VTodo = 0x2,
        VCard = 0x4,
        VFreeBusy = 0x8,
        VJournal = 0x10,
        VCalendar = 0x20,
    };
    Q_DECLARE_FLAGS(ContentTypes, ContentType)

    /** No content types, no privileges, an invalid colour. */
    DavCollection();
    /** A collection the user may do everything with (privileges All) until told otherwise. */
    DavCollection(const DavUrl &url, const QString &displayName, ContentTypes contentTypes);
    DavCollection(const DavCollection &other);
    DavCollection(DavCollection &&other) noexcept;
    DavCollection &operator=(const DavCollection &other);
    DavCollection &operator=(DavCollection &&other) noexcept;
    ~DavCollection();

    void swap(DavCollection &other) noexcept { d.swap(other.d); }

    DavUrl url() const;
    void setUrl(const DavUrl &url);
    QString displayName() const;
    void setDisplayName(const QString &displayName);
    /** The collection's change tag. */
    QString CTag() const;
    void setCTag(const QString &ctag);
    QColor color() const;
    void setColor(const QColor &color);
    ContentTypes contentTypes() const;
    void setContentTypes(ContentTypes contentTypes);
    Privileges privileges() const;
    void setPrivileges(Privileges privileges);
    /**
     * The collection's synchronization token (RFC 6578 "sync-token"), as the server sent it
     * without surrounding white space; empty where the server has none or was not asked.
     */
    QString syncToken() const;
    void setSyncToken(const QString &syncToken);
    /**
     * Whether the collection's supported-report-set (RFC 3253 §3.1.5) lists the
     * sync-collection report of RFC 6578, so that DavItemsSyncJob can ask it for changes;
     * false where it does not or the server was not asked.
     */
    bool supportsSyncCollection() const;
    void setSupportsSyncCollection(bool supports);

private:
    QSharedDataPointer<DavCollectionPrivate> d;
};

} // namespace Ossel

Q_DECLARE_OPERATORS_FOR_FLAGS(Ossel::Privileges)
Q_DECLARE_OPERATORS_FOR_FLAGS(Ossel::DavCollection::ContentTypes)
Q_DECLARE_SHARED(Ossel::DavCollection)
Q_DECLARE_METATYPE(Ossel::DavCollection)

#endif

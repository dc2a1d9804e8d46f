/*
 * Keeps the values of a collection in one implicitly shared record. Copying a DavCollection shares
 * the record, and the first setter called on a copy detaches it, so the other copies keep their
 * values. The getters are const and therefore read without detaching. The setters store what they
 * are given, without checks.
 */
#include "davcollection.h"

namespace Ossel {

class DavCollectionPrivate : public QSharedData
{
public:
    DavCollection::ContentTypes contentTypes;
    QString ctag;
    DavUrl url;
    QString displayName;
    QColor color;
    Privileges privileges;
    QString syncToken;
    bool supportsSyncCollection = false;
};

DavCollection::DavCollection()
    : d(new DavCollectionPrivate)
{ }

DavCollection::DavCollection(
    const DavUrl &url, const QString &displayName, ContentTypes contentTypes)
    : d(new DavCollectionPrivate)
{
    d->url = url;
    d->displayName = displayName;
    d->contentTypes = contentTypes;
    // Until the server's privilege set is known, nothing is withheld.
    d->privileges = All;
}

// The copy, move and destroy members are defaulted here and not in the header, because they need
// the complete DavCollectionPrivate. A collection that was moved from may have no record left:
// assign to it or destroy it, but do not read it.
DavCollection::DavCollection(const DavCollection &other) = default;
DavCollection::DavCollection(DavCollection &&other) noexcept = default;
DavCollection &DavCollection::operator=(const DavCollection &other) = default;
DavCollection &DavCollection::operator=(DavCollection &&other) noexcept = default;
DavCollection::~DavCollection() = default;

DavUrl DavCollection::url() const
{
    return d->url;
}

void DavCollection::setUrl(const DavUrl &url)
{
    d->url = url;
}

QString DavCollection::displayName() const
{
    return d->displayName;
}

void DavCollection::setDisplayName(const QString &displayName)
{
    d->displayName = displayName;
}

QString DavCollection::CTag() const
{
    return d->ctag;
}

void DavCollection::setCTag(const QString &ctag)
{
    d->ctag = ctag;
}

QColor DavCollection::color() const
{
    return d->color;
}

void DavCollection::setColor(const QColor &color)
{
    d->color = color;
}

DavCollection::ContentTypes DavCollection::contentTypes() const
{
    return d->contentTypes;
}

void DavCollection::setContentTypes(ContentTypes contentTypes)
{
    d->contentTypes = contentTypes;
}

// All is a bit of its own (0x400), not the union of the others, so a test for Write alone fails on
// a collection that holds just All.
Privileges DavCollection::privileges() const
{
    return d->privileges;
}

void DavCollection::setPrivileges(Privileges privileges)
{
    d->privileges = privileges;
}

QString DavCollection::syncToken() const
{
    return d->syncToken;
}

void DavCollection::setSyncToken(const QString &syncToken)
{
    d->syncToken = syncToken;
}

bool DavCollection::supportsSyncCollection() const
{
    return d->supportsSyncCollection;
}

void DavCollection::setSupportsSyncCollection(bool supports)
{
    d->supportsSyncCollection = supports;
}

} // namespace Ossel

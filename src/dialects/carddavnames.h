#ifndef OSSEL_CARDDAVNAMES_H
#define OSSEL_CARDDAVNAMES_H

#include <QString>

namespace Ossel {

/** Names of the CardDAV namespace (RFC 6352). */
namespace Carddav {

// One name per line, so the list reads as a table.
// clang-format off
// RFC 6352: the namespace reserved for CardDAV elements.
inline QString ns() { return QStringLiteral("urn:ietf:params:xml:ns:carddav"); }

// RFC 6352 §5.2: the resource type of an address book collection.
inline QString addressbook() { return QStringLiteral("addressbook"); }
// RFC 6352 §6.2.1: an address book's description.
inline QString addressbookDescription() { return QStringLiteral("addressbook-description"); }
// RFC 6352 §7.1.1: where a principal's address books live.
inline QString addressbookHomeSet() { return QStringLiteral("addressbook-home-set"); }
// RFC 6352 §8.7, §10.4: the multiget report and the vCard data it returns.
inline QString addressbookMultiget() { return QStringLiteral("addressbook-multiget"); }
inline QString addressData() { return QStringLiteral("address-data"); }
// RFC 6352 §10.4.1: inside address-data, every property of the vCard.
inline QString allprop() { return QStringLiteral("allprop"); }

// clang-format on
} // namespace Carddav
} // namespace Ossel

#endif

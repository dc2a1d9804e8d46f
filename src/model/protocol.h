#ifndef OSSEL_PROTOCOL_H
#define OSSEL_PROTOCOL_H

#include <QMetaType>

namespace Ossel {

/** The DAV dialect spoken to a URL. */
enum Protocol : int {
    CalDav = 0,
    CardDav = 1,
    GroupDav = 2,
};

} // namespace Ossel

Q_DECLARE_METATYPE(Ossel::Protocol)

#endif

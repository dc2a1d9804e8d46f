#ifndef OSSEL_PROTOCOL_H
#define OSSEL_PROTOCOL_H

namespace Ossel {

/** The DAV dialect spoken to a URL. */
enum Protocol : int {
    CalDav = 0,
    CardDav = 1,
    GroupDav = 2,
};

} // namespace Ossel

#endif

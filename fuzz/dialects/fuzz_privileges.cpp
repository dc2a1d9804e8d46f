// The privilege decoder, on every current-user-privilege-set of a parsed answer.
#include "davxml.h"
#include "davxmlhelpers.h"
#include "fuzzsupport.h"

#include <QDomNodeList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDomDocument document = Ossel::parseDavDocument(OsselFuzz::bytesOf(data, size));
    const QDomElement root = document.documentElement();
    Ossel::Privileges all
        = Ossel::privilegeSetFromElement(root) | Ossel::privilegeFromElement(root);
    const QDomNodeList sets = document.elementsByTagNameNS(
        QStringLiteral("DAV:"), QStringLiteral("current-user-privilege-set"));
    for (int i = 0; i < sets.count(); ++i) {
        all |= Ossel::privilegeSetFromElement(sets.item(i).toElement());
    }
    if (int(all) & ~0x7ff) {
        OsselFuzz::fail("a privilege outside the enumeration");
    }
    return 0;
}

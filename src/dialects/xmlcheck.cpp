#include "xmlcheck.h"

namespace Ossel {

namespace {

// Calls accept(codePoint, index) for each code point of text; false on an unpaired surrogate
// or as soon as accept refuses one.
template<typename Accept>
bool allCodePoints(const QString &text, Accept accept)
{
    int index = 0;
    for (int i = 0; i < text.size(); ++i, ++index) {
        uint c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 == text.size() || !text.at(i + 1).isLowSurrogate()) {
                return false;
            }
            c = QChar::surrogateToUcs4(ushort(c), text.at(++i).unicode());
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
        if (!accept(c, index)) {
            return false;
        }
    }
    return true;
}

// XML 1.0 §2.3 NameStartChar, without the colon that Namespaces in XML reserves for prefixes.
bool isNameStartChar(uint c)
{
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6)
        || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D)
        || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D)
        || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF)
        || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF)
        || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// XML 1.0 §2.3 NameChar, again without the colon.
bool isNameChar(uint c)
{
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7
        || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

} // namespace

bool isXmlChar(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNcName(const QString &name)
{
    return !name.isEmpty() && allCodePoints(name, [](uint c, int index) {
        return index == 0 ? isNameStartChar(c) : isNameChar(c);
    });
}

bool isXmlText(const QString &text)
{
    return allCodePoints(text, [](uint c, int) { return isXmlChar(c); });
}

// Namespaces in XML §3: these two may not be declared as a default namespace.
bool isUsableNamespace(const QString &ns)
{
    return isXmlText(ns) && ns != QLatin1String("http://www.w3.org/2000/xmlns/")
        && ns != QLatin1String("http://www.w3.org/XML/1998/namespace");
}

} // namespace Ossel

/*
 * Keeps the named parameters that the dialects' builders read, and by default turns the document a
 * builder makes into the body text.
 */
#include "xmlquerybuilder.h"

#include "requestdocument.h"

namespace Ossel {

XMLQueryBuilder::~XMLQueryBuilder() = default;

QString XMLQueryBuilder::buildText() const
{
    return requestText(buildDocument());
}

void XMLQueryBuilder::setParam(const QString &name, const QVariant &value)
{
    m_parameters.insert(name, value);
}

QVariant XMLQueryBuilder::param(const QString &name) const
{
    return m_parameters.value(name);
}

} // namespace Ossel

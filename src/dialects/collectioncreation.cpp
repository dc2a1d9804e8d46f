/*
 * Writes the XML bodies that create a calendar or an address book or turn a plain collection into
 * a GroupDAV one, and reads what the server answers. The three body functions share
 * appendSetProp() and appendDescription() and differ in the root element and in what they add
 * about the collection's type. readCreationAnswer() tries the body as a multistatus first and then
 * looks at its root element. Both ways fill one CreationAnswer, in which refused properties add up
 * while the first condition found stays.
 */
#include "collectioncreation.h"

#include "caldavnames.h"
#include "carddavnames.h"
#include "davnames.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "extensionnames.h"
#include "multistatus.h"
#include "requestdocument.h"

namespace Ossel {

namespace {

constexpr int shownNameLimit = 120;

// The parent is a handle to a shared node, so passing it by value still changes the caller's tree.
// As a text node, a name such as "A & B" is escaped when the document is written out.
void appendText(
    QDomElement parent, const QString &namespaceURI, const QString &localName, const QString &text)
{
    appendElement(parent, namespaceURI, localName)
        .appendChild(parent.ownerDocument().createTextNode(text));
}

// The properties every kind of collection is made with, in the order they are sent.
void appendDescription(QDomElement prop, const CollectionBlueprint &blueprint)
{
    if (!blueprint.displayName.isEmpty()) {
        appendText(prop, Dav::ns(), Dav::displayname(), blueprint.displayName);
    }
    if (!blueprint.description.isEmpty()) {
        if (blueprint.addressBook) {
            appendText(
                prop, Carddav::ns(), Carddav::addressbookDescription(), blueprint.description);
        } else {
            appendText(prop, Caldav::ns(), Caldav::calendarDescription(), blueprint.description);
        }
    }
    // An address book's colour is dropped here, and the test for an empty body in
    // groupdavPropertyUpdate() has to follow the same rule.
    if (blueprint.color.isValid() && !blueprint.addressBook) {
        appendText(
            prop, AppleIcal::ns(), AppleIcal::calendarColor(), calendarColorText(blueprint.color));
    }
}

// Writes one comp element for each flag that is set, in the order of the table, so VTodo combined
// with VEvent still gives the event first. The table holds functions, which are called when a name
// is written.
void appendComponents(QDomElement prop, DavCollection::ContentTypes components)
{
    static const std::pair<DavCollection::ContentType, QString (*)()> kinds[] = {
        {DavCollection::VEvent, &Caldav::veventComponent},
        {DavCollection::VTodo, &Caldav::vtodoComponent},
        {DavCollection::VJournal, &Caldav::vjournalComponent},
        {DavCollection::VFreeBusy, &Caldav::vfreebusyComponent},
    };
    if (!components) {
        return;
    }
    QDomElement set = appendElement(prop, Caldav::ns(), Caldav::supportedCalendarComponentSet());
    for (const auto &kind : kinds) {
        if (components.testFlag(kind.first)) {
            appendElement(set, Caldav::ns(), Caldav::comp())
                .setAttribute(Caldav::nameAttribute(), kind.second());
        }
    }
}

// The set instruction's prop element below root.
QDomElement appendSetProp(QDomElement root)
{
    return appendElement(appendElement(root, Dav::ns(), Dav::set()), Dav::ns(), Dav::prop());
}

// The code of the DAV:status child of parent, read as every multistatus status is.
int statusOf(const QDomElement &parent)
{
    return statusCodeOf(findFirstChild(parent, Dav::ns(), Dav::status()).text());
}

// The first condition an error element names. RFC 4918 §16 conditions are empty or hold
// elements; a child holding text only is a server's diagnostic (SabreDAV's exception class and
// message), not a condition.
QString conditionOf(const QDomElement &error)
{
    for (QDomElement child = findFirstChild(error, QString(), QString()); !child.isNull();
         child = findNextSibling(child, QString(), QString())) {
        // text() also gathers the text of nested elements, so the test for a child element comes
        // first: a condition holding an href has text too, yet it counts. A child with nothing in
        // it counts as well.
        if (child.firstChildElement().isNull() && !child.text().trimmed().isEmpty()) {
            continue;
        }
        return shownElementName(child.namespaceURI(), child.localName());
    }
    return QString();
}

// Gives an empty string when parent has no error child, so callers can assign the result without a
// test.
QString conditionIn(const QDomElement &parent)
{
    return conditionOf(findFirstChild(parent, Dav::ns(), Dav::error()));
}

// Adds to what the answer already holds, so it can run once for each response of a multistatus. If
// displayname comes with 403 and calendar-color with 424, displayname alone is listed as refused.
void readPropstats(const QDomElement &parent, CreationAnswer *answer)
{
    for (QDomElement propstat = findFirstChild(parent, Dav::ns(), Dav::propstat());
         !propstat.isNull(); propstat = findNextSibling(propstat, Dav::ns(), Dav::propstat())) {
        const int code = statusOf(propstat);
        // 424 marks a property that was fine but fell with another one (RFC 5689 §3).
        if ((code >= 200 && code < 300) || code == 424) {
            continue;
        }
        const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
        for (QDomElement property = findFirstChild(prop, QString(), QString()); !property.isNull();
             property = findNextSibling(property, QString(), QString())) {
            answer->refusedProperties.append(
                shownElementName(property.namespaceURI(), property.localName()));
        }
        if (answer->condition.isEmpty()) {
            answer->condition = conditionIn(propstat);
        }
    }
}

} // namespace

QString calendarColorText(const QColor &color)
{
    // Opaque red becomes #FF0000FF. QColor's own text form with alpha puts that channel first, so
    // it can't be used here; colorFromText() reads this order back.
    return QString::asprintf(
        "#%02X%02X%02X%02X", color.red(), color.green(), color.blue(), color.alpha());
}

QDomDocument mkcalendarDocument(const CollectionBlueprint &blueprint)
{
    QDomDocument document;
    if (blueprint.displayName.isEmpty() && blueprint.description.isEmpty()
        && !blueprint.color.isValid() && !blueprint.components) {
        return document;
    }
    QDomElement prop = appendSetProp(appendRoot(document, Caldav::ns(), Caldav::mkcalendar()));
    appendDescription(prop, blueprint);
    appendComponents(prop, blueprint.components);
    return document;
}

// Unlike the other two bodies this one is never empty, because the resource type is what makes the
// new collection an address book. The blueprint's colour and components are not sent.
QDomDocument addressBookMkcolDocument(const CollectionBlueprint &blueprint)
{
    QDomDocument document;
    QDomElement prop = appendSetProp(appendRoot(document, Dav::ns(), Dav::mkcol()));
    QDomElement type = appendElement(prop, Dav::ns(), Dav::resourcetype());
    appendElement(type, Dav::ns(), Dav::collection());
    appendElement(type, Carddav::ns(), Carddav::addressbook());
    appendDescription(prop, blueprint);
    return document;
}

QDomDocument groupdavPropertyUpdate(
    const CollectionBlueprint &blueprint, const QStringList &groupdavTypes)
{
    QDomDocument document;
    // Mirrors what appendDescription() would write: an address book with nothing but a colour has
    // nothing to set, and without the last test it would get an empty prop element.
    if (groupdavTypes.isEmpty() && blueprint.displayName.isEmpty()
        && blueprint.description.isEmpty()
        && !(blueprint.color.isValid() && !blueprint.addressBook)) {
        return document;
    }
    QDomElement prop = appendSetProp(appendRoot(document, Dav::ns(), Dav::propertyupdate()));
    if (!groupdavTypes.isEmpty()) {
        QDomElement type = appendElement(prop, Dav::ns(), Dav::resourcetype());
        // Setting a property replaces its whole value, so DAV's collection has to be sent again
        // beside the GroupDAV types.
        appendElement(type, Dav::ns(), Dav::collection());
        for (const QString &name : groupdavTypes) {
            appendElement(type, Groupdav::ns(), name);
        }
    }
    appendDescription(prop, blueprint);
    return document;
}

CreationAnswer readCreationAnswer(const QByteArray &body)
{
    CreationAnswer answer;
    if (body.trimmed().isEmpty()) {
        return answer;
    }
    QVector<MultistatusResponse> responses;
    if (MultistatusReader::readAll(body, &responses, MultistatusReader::Trees)) {
        for (const MultistatusResponse &response : qAsConst(responses)) {
            // The first error wins: responses with 200, 403 and 507 give 403.
            if (answer.responseStatus == 0 && response.status >= 400 && response.status <= 599) {
                answer.responseStatus = response.status;
            }
            // Read before the propstats, so a condition the response names itself goes ahead of
            // one inside its propstats.
            if (answer.condition.isEmpty()) {
                answer.condition = conditionIn(response.element);
            }
            readPropstats(response.element, &answer);
        }
        return answer;
    }
    // Reached when the body is no multistatus. One without a root element matches neither branch
    // below and leaves the answer empty.
    const QDomDocument document = parseDavDocument(body);
    const QDomElement root = document.documentElement();
    const QString ns = root.namespaceURI();
    const QString name = root.localName();
    if (ns == Dav::ns() && name == Dav::error()) {
        // The root is the error element itself, so conditionIn(), which looks for an error child,
        // would find nothing.
        answer.condition = conditionOf(root);
    } else if (name == Dav::mkcolResponse() || name == Caldav::mkcalendarResponse()) {
        // By its name alone: Xandikos 0.2.8 writes mkcalendar-response in a misspelt namespace.
        readPropstats(root, &answer);
    }
    return answer;
}

QString shownElementName(const QString &namespaceURI, const QString &localName)
{
    QString text;
    if (namespaceURI == Dav::ns()) {
        text = QStringLiteral("DAV:") + localName;
    } else if (namespaceURI == Caldav::ns()) {
        text = QStringLiteral("CALDAV:") + localName;
    } else if (namespaceURI == Carddav::ns()) {
        text = QStringLiteral("CARDDAV:") + localName;
    } else {
        text = QLatin1Char('{') + namespaceURI + QLatin1Char('}') + localName;
    }
    QString shown;
    // Working on whole code points keeps a surrogate pair together, so the cut can't fall in the
    // middle of a character.
    const QVector<uint> characters = text.toUcs4();
    for (const uint c : characters) {
        if (shown.size() >= shownNameLimit) {
            shown += QChar(0x2026);
            break;
        }
        const QString character = QString::fromUcs4(&c, 1);
        const bool prints = QChar::isPrint(c) && c != 0xfffd;
        shown
            += prints ? character : QStringLiteral("\\u{%1}").arg(QString::number(c, 16).toUpper());
    }
    return shown;
}

} // namespace Ossel

/*
 * Runs the subcommands of the ossel command-line tool against CalDAV, CardDAV and GroupDAV servers
 * and offers them through one table of names, help texts and functions. A typical function adds
 * its options to a Session, parses and checks the arguments, turns the URL into a DavUrl, runs a
 * library job and prints the result as text or JSON. Options have to be added before
 * Session::parse(), and the protocol settled before anything that depends on it is built. A parse
 * code of zero or more ends the command with that exit code. Commands that can succeed in part,
 * such as discover, fetch, mkcol and search, print what they got and still return a failing code.
 */
#include "commands.h"

#include "credentials.h"
#include "output.h"
#include "session.h"
#include "sync.h"

#include "certificatechainjob.h"
#include "davcollectioncreatejob.h"
#include "davcollectiondeletejob.h"
#include "davcollectionmodifyjob.h"
#include "davcollectionsfetchjob.h"
#include "davcollectionsmultifetchjob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davprincipalsearchjob.h"
#include "davservicediscoveryjob.h"
#include "etagcache.h"
#include "protocolinfo.h"
#include "transportsettings.h"

#include <QColor>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSslKey>

#include <memory>

using namespace Ossel;

namespace {

// Namespace under which set writes calendar-color for --color; the display name goes under DAV:
// instead.
const QString icalNs = QStringLiteral("http://apple.com/ns/ical/");

// The server's values are escaped: a tab or line end in one would shift the columns or add
// lines.
QString itemLine(const DavItem &item)
{
    // Three columns, without the kind that listedItemLine adds. get -o prints the line as it is,
    // while fetch and put print it behind a prefix of their own, so a change to the columns shows
    // in all three.
    return Output::shownLine(item.url()) % QLatin1Char('\t') % Output::escaped(item.etag())
        % QLatin1Char('\t') % Output::escaped(Output::itemMediaType(item)) % QLatin1Char('\n');
}

/** A listed item: URL, etag, kind and media type. */
QString listedItemLine(const DavItem &item)
{
    return Output::shownLine(item.url()) % QLatin1Char('\t') % Output::escaped(item.etag())
        % QLatin1Char('\t') % Output::itemKind(item) % QLatin1Char('\t')
        % Output::escaped(Output::itemMediaType(item)) % QLatin1Char('\n');
}

/** "NS:NAME" split at the last colon; a bare name has no namespace. */
QPair<QString, QString> qualifiedName(const QString &text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        // The jobs receive this empty namespace as it is; no default is filled in here.
        return {QString(), text};
    }
    return {text.left(colon), text.mid(colon + 1)};
}

// Every protocol but CardDAV comes out as CalDAV, so this suits discovery alone, where discover
// has already turned GroupDAV away. list takes its names from ProtocolInfo::protocolName instead.
QString protocolName(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral("CardDAV") : QStringLiteral("CalDAV");
}

/**
 * The context URLs of the services of an e-mail address or host, one per protocol found, by
 * DavServiceDiscoveryJob. How each was found goes to stderr with -v, and a service outside the
 * user's domain always gets its warning there. Returns -1 to go on, or the exit code to end
 * with.
 */
int discoverServices(Session &session, const QString &text, const QVector<Protocol> &protocols,
    bool plainAllowed, int port, QVector<DavUrl> *urls, QJsonArray *services)
{
    QString hostPart = text.mid(text.lastIndexOf(QLatin1Char('@')) + 1);
    QUrl authority;
    // Parsing as an authority splits off a port, so for example.com:8443 the login below is looked
    // up for example.com alone.
    authority.setAuthority(hostPart);
    QString user;
    QString password;
    int code = 0;
    // Done once, ahead of the loop, so both protocols share one user name and password. A full
    // address is handed over as the suggested user name; a bare host gives none.
    if (!session.login(authority.host(), text.contains(QLatin1Char('@')) ? text : QString(), &user,
            &password, &code)) {
        return code;
    }
    Error firstFailure;
    // urls gathers the services of all the arguments, so whether this one added anything can be
    // told only by comparing with the size on entry.
    const int before = urls->size();
    for (const Protocol protocol : protocols) {
        bool ok = false;
        auto *discovery = new DavServiceDiscoveryJob(text, protocol);
        // Credentials, the permission for plain http and the port all have to be set before run(),
        // which comes back with the outcome already in ok.
        discovery->setCredentials(user, password);
        discovery->setPlainHttpAllowed(plainAllowed);
        discovery->setPort(port);
        auto job = run(discovery, &ok);
        if (!ok) {
            // The text itself could not be understood, which is a mistake in the arguments and not
            // a missing service, so the command ends here without trying the next protocol.
            if (job->error() == InvalidServiceAddress) {
                return session.usage(
                    QStringLiteral("not an e-mail address, host name or http(s) URL: %1")
                        .arg(Output::escaped(text)));
            }
            // Only the first failure is kept. With the default order that is the CalDAV one, and
            // it is reported after the loop if CardDAV finds nothing either.
            if (firstFailure.errorNumber() == NoError) {
                firstFailure = job->davError();
            }
            if (session.verbose) {
                Output::err(QStringLiteral("ossel discover: %1 for %2: %3\n")
                                .arg(protocolName(protocol), Output::escaped(text),
                                    Output::escaped(job->errorText())));
            }
            // One protocol without a service is no failure of the command: an account may have
            // calendars and no address books.
            continue;
        }
        if (session.verbose) {
            Output::err(QStringLiteral("ossel discover: %1 for %2: %3\n")
                            .arg(protocolName(protocol), Output::escaped(text),
                                Output::escaped(job->foundByText())));
        }
        if (job->isOutsideDomain()) {
            Output::err(QStringLiteral("ossel discover: warning: %1\n")
                            .arg(Output::escaped(job->warningText())));
        }
        urls->append(job->contextUrl());
        // The JSON entry has the same keys for every service. warning is null, not absent, when
        // the service lies inside the domain, so a script can read it without testing for the key.
        services->append(QJsonObject {{QStringLiteral("address"), text},
            {QStringLiteral("protocol"), protocolName(protocol).toLower()},
            {QStringLiteral("url"), Output::shown(job->contextUrl())},
            {QStringLiteral("foundBy"), job->foundByText()},
            {QStringLiteral("warning"),
                job->isOutsideDomain() ? QJsonValue(job->warningText()) : QJsonValue()}});
    }
    if (urls->size() == before) {
        // Neither protocol has a service there: the first one's reason is the answer.
        return session.failure(firstFailure.errorText());
    }
    return -1;
}

// Turns each argument into one or more URLs with a protocol, fetches the collections of them all,
// and prints whatever arrived even if some fetches failed. The exit code is taken from ok at the
// very end, which is why the failure calls on the way do not return.
int discover(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] ADDRESS-OR-URL..."),
        QStringLiteral(
            "Lists the calendars and address books of an account. For an e-mail "
            "address or a host name the service is looked for first (RFC 6764): DNS "
            "SRV and TXT records, then https://HOST/.well-known/caldav (carddav), "
            "then the host's root; -v says how each service was found, and the user name "
            "is the address unless --user gives one. Both protocols unless --protocol "
            "names one."));
    session.parser.addPositionalArgument(QStringLiteral("ADDRESS-OR-URL"),
        QStringLiteral("An e-mail address (alice@example.com), a host name, or a configured "
                       "URL: server, principal or home set."));
    const QCommandLineOption allowHttp(QStringLiteral("allow-http"),
        QStringLiteral("For an address or host, also try plain http (SRV _caldav._tcp and "
                       "http://HOST/.well-known/...) after https."));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("For an address or host, the port of its .well-known and root addresses."),
        QStringLiteral("port"));
    session.addOption(allowHttp);
    session.addOption(portOption);
    // At least one argument and, with -1, no upper limit. Options added after this call would be
    // unknown to the parser.
    if (const int code = session.parse(arguments, 1, -1); code >= 0) {
        return code;
    }
    // Stays -1 when --port is absent, a value the range check below keeps a user from giving.
    int port = -1;
    if (session.parser.isSet(portOption)) {
        bool numeric = false;
        port = session.parser.value(portOption).toInt(&numeric);
        // toInt gives 0 and clears numeric for text such as 80a. Port 0 and anything above 65535
        // are refused too, so 1 and 65535 are the outermost values accepted.
        if (!numeric || port <= 0 || port > 65535) {
            return session.usage(QStringLiteral("not a port: %1")
                                     .arg(Output::escaped(session.parser.value(portOption))));
        }
    }
    // Calendars and address books together, unless --protocol names one dialect.
    QVector<Protocol> protocols {CalDav, CardDav};
    if (session.protocolGiven) {
        protocols = {session.protocol};
    }
    QVector<DavUrl> urls;
    QJsonArray services;
    for (const QString &text : session.positional()) {
        // The :// alone tells a URL from an address or host. example.com:8443 has a colon but no
        // ://, and so goes through discovery.
        if (!text.contains(QLatin1String("://"))) {
            // Has to come before discoverServices, whose protocol names know CalDAV and CardDAV
            // only.
            if (session.protocolGiven && session.protocol == GroupDav) {
                return session.usage(
                    QStringLiteral("GroupDAV has no service discovery; give its URL"));
            }
            if (const int code = discoverServices(session, text, protocols,
                    session.parser.isSet(allowHttp), port, &urls, &services);
                code >= 0) {
                // An argument without any service ends the whole command, even if earlier
                // arguments had already added URLs.
                return code;
            }
            continue;
        }
        DavUrl url;
        int code = 0;
        if (!session.davUrl(text, &url, &code)) {
            return code;
        }
        for (const Protocol protocol : qAsConst(protocols)) {
            urls.append(DavUrl(url.url(), protocol));
        }
    }
    bool ok = false;
    DavCollection::List collections;
    // urls is not empty here, since each argument either added at least one entry or ended the
    // command. A single URL needs no bundling, and its job's own error is reported directly.
    if (urls.size() == 1) {
        auto job
            = session.runWaiting([&] { return new DavCollectionsFetchJob(urls.first()); }, &ok);
        // Read before ok is looked at, so collections that arrived ahead of a failure are still
        // listed.
        collections = job->collections();
        if (!ok) {
            session.failure(*job);
        }
    } else {
        auto *multi = new DavCollectionsMultiFetchJob(urls);
        // Its fetches are its children; the first one to fail is the job's failure.
        // The job drops its own connections to a fetch that finished, so these need another
        // context.
        Error firstFailure;
        QObject context;
        // Looked up before the run, as the handlers below must be connected before a fetch can
        // finish.
        const auto fetches = multi->findChildren<DavCollectionsFetchJob *>();
        // Listed in the order of the URLs and protocols asked, whichever answers first.
        QVector<DavCollection::List> found(fetches.size());
        for (int i = 0; i < fetches.size(); ++i) {
            DavCollectionsFetchJob *fetch = fetches.at(i);
            // fetch and i are captured by value because they change with each turn of the loop;
            // found and firstFailure are shared by all the handlers. If the CardDAV fetch in slot
            // 1 answers before the CalDAV one in slot 0, it fills found[1] and is still listed
            // second.
            QObject::connect(fetch, &Errand::result, &context, [&firstFailure, &found, fetch, i] {
                if (!fetch->error()) {
                    found[i] = fetch->collections();
                } else if (firstFailure.errorNumber() == NoError) {
                    firstFailure = fetch->davError();
                }
            });
        }
        auto job = run(multi, &ok);
        // Slots of failed fetches are empty lists and add nothing.
        for (const DavCollection::List &list : qAsConst(found)) {
            collections += list;
        }
        if (!ok) {
            // The bundled job's error is reported together with that of the first fetch to fail.
            // The returned code is dropped, since ok already makes the command fail after the
            // listing.
            session.failure(*job, firstFailure);
        }
    }
    // Only for a run that worked: a failed one has given its reason above, and a second message
    // about missing collections would mislead.
    if (ok && collections.isEmpty()) {
        // The library's empty answer is true for an account without collections, yet whoever
        // asked to see them is told, and a script can tell it from a listing.
        QStringList shown;
        for (const DavUrl &url : qAsConst(urls)) {
            // The same address may be queued for two protocols, and is named only once in the
            // message.
            if (!shown.contains(Output::shown(url))) {
                shown.append(Output::shown(url));
            }
        }
        session.failure(
            QStringLiteral("no collections found at %1").arg(shown.join(QLatin1String(", "))));
        // Makes the exit code ExitFailure, and in JSON mode leads to the early return below.
        ok = false;
    }
    if (session.json) {
        if (!ok && collections.isEmpty()) {
            return ExitFailure; // the failure alone is written, not an empty listing
        }
        QJsonArray array;
        for (const DavCollection &collection : qAsConst(collections)) {
            array.append(Output::collectionJson(collection));
        }
        QJsonObject object {{QStringLiteral("collections"), array}};
        // Only discovery fills this, so the key is absent when every argument was a URL.
        if (!services.isEmpty()) {
            object.insert(QStringLiteral("services"), services);
        }
        Output::json(object);
    } else {
        for (const DavCollection &collection : qAsConst(collections)) {
            Output::out(Output::collectionText(collection));
        }
    }
    return ok ? ExitSuccess : ExitFailure;
}

/**
 * The filter type a --mime value stands for: the value itself where the library takes it (the
 * dialect's own type, or a media type such as "text/calendar"), else the media type a common
 * name stands for ("calendar", "vevent", "todo", "vcard"...). False when the dialect lists no
 * such items; which listings a type selects is the library's rule alone.
 */
bool listingType(const QString &wanted, Protocol protocol, QString *type)
{
    // The library is asked first and with the spelling untouched, so a dialect's own type wins
    // over the common names below.
    if (!ProtocolInfo::listMimeTypesFor(protocol, wanted).isEmpty()) {
        *type = wanted;
        return true;
    }
    // Common names are compared in lower case, so VEVENT and vevent mean the same.
    const QString name = wanted.toLower();
    static const QStringList calendarNames {QStringLiteral("calendar"), QStringLiteral("ics")};
    static const QStringList cardNames {QStringLiteral("text/directory"), QStringLiteral("vcard"),
        QStringLiteral("vcf"), QStringLiteral("contact"), QStringLiteral("contacts")};
    // "vevent", "event" and "events" all name the calendar component VEVENT.
    QString component = name;
    // Strips the leading v and then a plural s, so one comparison covers several spellings:
    // vevents becomes events and then event. vcard is left whole because it is looked up by its
    // full name.
    if (component.startsWith(QLatin1Char('v')) && component != QLatin1String("vcard")) {
        component.remove(0, 1);
    }
    if (component.endsWith(QLatin1Char('s'))) {
        component.chop(1);
    }
    QString mediaType;
    // The two lists are compared with name and not with component, because the stripping has
    // already cut ics down to ic.
    if (calendarNames.contains(name)) {
        mediaType = QStringLiteral("text/calendar");
    } else if (cardNames.contains(name)) {
        mediaType = QStringLiteral("text/vcard");
    } else if (component == QLatin1String("event") || component == QLatin1String("todo")
        || component == QLatin1String("journal")) {
        mediaType = QStringLiteral("text/calendar; component=V") + component.toUpper();
    }
    // An unknown word leaves mediaType empty. A known one can still be wrong for the dialect, so
    // the library is asked again about the translated type. type is left untouched on failure.
    if (mediaType.isEmpty() || ProtocolInfo::listMimeTypesFor(protocol, mediaType).isEmpty()) {
        return false;
    }
    *type = mediaType;
    return true;
}

// Checks the --mime values twice. The first pass refuses words that mean nothing in any dialect,
// before the collection's protocol is looked for; the second translates them for the protocol
// found, and only these translations reach the job.
int list(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION"),
        QStringLiteral("Lists the items of a collection: URL, etag, kind (event, todo, "
                       "journal, contact) and media type, tab-separated."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    const QCommandLineOption mime(QStringLiteral("mime"),
        QStringLiteral("List only items of this kind: event, todo, journal or contact (as "
                       "list shows them), a media type (text/calendar, "
                       "\"text/calendar;component=VTODO\", text/vcard), vevent, vtodo, vjournal, "
                       "or the dialect's own type; may be repeated."),
        QStringLiteral("type"));
    const QCommandLineOption start(QStringLiteral("start"),
        QStringLiteral("Start of the time range, e.g. 20260101T000000Z."), QStringLiteral("time"));
    const QCommandLineOption end(QStringLiteral("end"),
        QStringLiteral("End of the time range, e.g. 20270101T000000Z."), QStringLiteral("time"));
    session.addOption(mime);
    session.addOption(start);
    session.addOption(end);
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    const QStringList wantedTypes = session.parser.values(mime);
    for (const QString &wanted : wantedTypes) {
        // A type no dialect lists is a usage error whatever the collection turns out to be.
        QString type;
        // The translated type is thrown away here; only whether some dialect accepts the word
        // matters yet.
        if (!listingType(wanted, CalDav, &type) && !listingType(wanted, CardDav, &type)
            && !listingType(wanted, GroupDav, &type)) {
            return session.usage(QStringLiteral("no dialect lists items of type %1").arg(wanted));
        }
    }
    // Settles the dialect, which the loop below reads from session.protocol. It must run before
    // the types are translated and before the job takes its copy of url.
    session.findProtocol(&url);
    QStringList types;
    for (const QString &wanted : wantedTypes) {
        QString type;
        if (listingType(wanted, session.protocol, &type)) {
            types.append(type);
        } else {
            // Gathers what the message can offer instead: those of three common media types that
            // the dialect lists, followed by its own types.
            QStringList known;
            for (const QString &mediaType : {QStringLiteral("text/calendar"),
                     QStringLiteral("text/vcard"), QStringLiteral("text/x-vcard")}) {
                if (!ProtocolInfo::listMimeTypesFor(session.protocol, mediaType).isEmpty()) {
                    known.append(mediaType);
                }
            }
            for (const QString &own : ProtocolInfo::listMimeTypes(session.protocol)) {
                // An empty entry would show up as a gap between two commas.
                if (!own.isEmpty()) {
                    known.append(own);
                }
            }
            return session.usage(QStringLiteral("%1 lists no items of type %2; it knows %3")
                                     .arg(ProtocolInfo::protocolName(session.protocol), wanted,
                                         known.join(QLatin1String(", "))));
        }
    }
    bool ok = false;
    auto owned = session.runWaiting(
        [&] {
            // The job gets a cache made on the spot, which nothing else here shares.
            auto *listing = new DavItemsListJob(url, std::make_shared<EtagCache>());
            listing->setContentMimeTypes(types);
            // One bound is enough. The value of an option that was not given is an empty string,
            // so --start alone passes an empty end.
            if (session.parser.isSet(start) || session.parser.isSet(end)) {
                listing->setTimeRange(session.parser.value(start), session.parser.value(end));
            }
            return listing;
        },
        &ok);
    // A plain pointer for reading the results; owned keeps the job alive until the function
    // returns.
    auto *job = owned.get();
    if (!ok) {
        return session.failure(*job);
    }
    const DavItem::List items = job->items();
    if (session.json) {
        QJsonArray array;
        for (const DavItem &item : items) {
            // Asks for the entry without the item's payload, since listing is about URLs and
            // etags.
            array.append(Output::itemJson(item, false));
        }
        Output::json(QJsonObject {{QStringLiteral("items"), array}});
    } else {
        for (const DavItem &item : items) {
            Output::out(listedItemLine(item));
        }
    }
    return ExitSuccess;
}

// Downloads first and opens the output file afterwards, so a failed request never touches the file
// named with -o.
int get(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] ITEM"),
        QStringLiteral("Downloads one item to stdout or to a file."));
    session.parser.addPositionalArgument(
        QStringLiteral("ITEM"), QStringLiteral("URL of the item."));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("Write the item to this file instead of stdout."), QStringLiteral("file"));
    session.addOption(output);
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    bool ok = false;
    // Only the URL is known yet. Media type, data and etag are left empty and are read from the
    // job's own item afterwards.
    auto job = session.runWaiting(
        [&] { return new DavItemFetchJob(DavItem(url, QString(), QByteArray(), QString())); }, &ok);
    if (!ok) {
        return session.failure(*job);
    }
    const DavItem item = job->item();
    const QString file = session.parser.value(output);
    if (!file.isEmpty()) {
        // QSaveFile writes to a temporary file and puts it in place only at commit(), so a failed
        // write leaves an older file of that name as it was.
        QSaveFile saved(file);
        // The three steps depend on each other and stop at the first that fails. A write of fewer
        // bytes than the item has counts as a failure too, and without commit() nothing would
        // appear under the chosen name.
        if (!saved.open(QIODevice::WriteOnly) || saved.write(item.data()) != item.data().size()
            || !saved.commit()) {
            return session.failure(
                QStringLiteral("cannot write %1: %2").arg(file, saved.errorString()));
        }
    }
    if (session.json) {
        // The payload goes into the JSON only if it was not written to a file; otherwise the file
        // name added below tells where it is.
        QJsonObject object = Output::itemJson(item, file.isEmpty());
        if (!file.isEmpty()) {
            object.insert(QStringLiteral("file"), file);
        }
        Output::json(object);
    } else if (file.isEmpty()) {
        // The payload itself, with no columns or escaping added, so that redirecting the output
        // gives the item's content.
        Output::raw(item.data());
    } else {
        Output::out(itemLine(item));
    }
    return ExitSuccess;
}

// Asks for all the items in one job and compares the number returned with the number asked for.
// Missing items make the command fail, but the ones that came are still printed.
int fetch(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION ITEM..."),
        QStringLiteral("Downloads several items of a collection with one request."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    session.parser.addPositionalArgument(
        QStringLiteral("ITEM"), QStringLiteral("URL or path of an item, relative to COLLECTION."));
    // Two arguments at least, the collection and one item, so the list of items below is never
    // empty.
    if (const int code = session.parse(arguments, 2, -1); code >= 0) {
        return code;
    }
    DavUrl collection;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &collection, &code)) {
        return code;
    }
    // The request is built for the collection's dialect, so that has to be known before the job is
    // made.
    session.findProtocol(&collection);
    QStringList hrefs;
    const QStringList itemArguments = session.positional().mid(1);
    for (const QString &text : itemArguments) {
        // Full URLs, not paths: the multiget reads a bare path as a local file name.
        const QUrl resolved = collection.url().resolved(QUrl(text));
        // A user name or password in the collection's URL is inherited by a path resolved against
        // it; dropping it keeps the login out of the list of items. Full encoding turns a space
        // into %20.
        hrefs.append(resolved.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded));
    }
    bool ok = false;
    auto job = session.runWaiting([&] { return new DavItemsFetchJob(collection, hrefs); }, &ok);
    if (!ok) {
        return session.failure(*job);
    }
    // Numbers are compared, not URLs, so an item named twice counts twice among those asked for.
    // With 3 asked for and 2 returned the message says 2 of 3, and its code is kept until both
    // items are written.
    const DavItem::List items = job->items();
    // Told before the items are written, so the JSON carries the shortfall with them.
    const int exitCode = items.size() < hrefs.size()
        ? session.failure(QStringLiteral("the server returned %1 of %2 items")
                              .arg(items.size())
                              .arg(hrefs.size()))
        : ExitSuccess;
    if (session.json) {
        QJsonArray array;
        for (const DavItem &item : items) {
            array.append(Output::itemJson(item, true));
        }
        Output::json(QJsonObject {{QStringLiteral("items"), array}});
    } else {
        for (const DavItem &item : items) {
            // The leading # marks where the next item begins, as the payloads follow each other in
            // one stream.
            Output::out(QStringLiteral("# ") % itemLine(item));
            QByteArray data = item.data();
            // Without a final line end the next header would be stuck to the last line of this
            // item. The change is made to a copy and leaves the item alone.
            if (!data.endsWith('\n')) {
                data.append('\n');
            }
            Output::raw(data);
        }
    }
    // Still the failing code if items were missing, although the output above is complete for
    // those returned.
    return exitCode;
}

// One shared object, made on first use, so that put and remove add the very option that givenEtag
// later asks the parser about.
const QCommandLineOption &etagOption()
{
    static const QCommandLineOption option(QStringLiteral("etag"),
        QStringLiteral("The etag last seen, as list shows it; its quotes may be left out. The "
                       "server refuses when its copy has another."),
        QStringLiteral("etag"));
    return option;
}

/**
 * The --etag value as the server gave it: a shell strips the quotes the tool prints, so a bare
 * value gets them back; weak and quoted etags are kept as they are. False after reporting an
 * empty one.
 */
bool givenEtag(const Session &session, QString *etag, int *exitCode)
{
    // Only the start of the value is looked at. A bare 5-1 becomes "5-1" with its quotes, while
    // "5-1" and W/"5-1" pass through unchanged; quoting a weak etag again would make it a
    // different one.
    const QString text = session.parser.value(etagOption());
    // Reached with --etag "" as well. Wrapping that in quotes would produce an etag the user never
    // saw, so it is refused first.
    if (text.isEmpty()) {
        *exitCode = session.usage(QStringLiteral("--etag needs the etag the item last had"));
        return false;
    }
    *etag = text.startsWith(QLatin1Char('"')) || text.startsWith(QLatin1String("W/"))
        ? text
        : QLatin1Char('"') % text % QLatin1Char('"');
    return true;
}

// Shared by put and remove in the same way as etagOption().
const QCommandLineOption &showServerCopyOption()
{
    static const QCommandLineOption option(QStringLiteral("show-server-copy"),
        QStringLiteral("On a conflict, print the server's copy too."));
    return option;
}

// The suffix decides where it is known, and the protocol only where it is not. An .ics file is
// text/calendar in every dialect, while a .vcf file is text/x-vcard for GroupDAV and text/vcard
// otherwise. Standard input, named -, has no suffix, so there the protocol alone decides.
QString guessContentType(const QString &file, Protocol protocol)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("ics")) {
        return QStringLiteral("text/calendar");
    }
    if (suffix == QLatin1String("vcf")) {
        return protocol == GroupDav ? QStringLiteral("text/x-vcard") : QStringLiteral("text/vcard");
    }
    if (protocol == CardDav) {
        return QStringLiteral("text/vcard");
    }
    // An unknown suffix under GroupDAV is taken for a contact; CalDAV is what remains.
    return protocol == GroupDav ? QStringLiteral("text/x-vcard") : QStringLiteral("text/calendar");
}

// Creates or modifies depending only on whether --etag is given; the tool does not look first
// whether the item exists. A create that meets an existing item, or a modify whose etag is out of
// date, ends as a conflict and not as a plain failure.
int put(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] FILE ITEM"),
        QStringLiteral("Uploads a file as a new item, or over an existing one with --etag."));
    session.parser.addPositionalArgument(
        QStringLiteral("FILE"), QStringLiteral("The payload; - reads stdin."));
    session.parser.addPositionalArgument(
        QStringLiteral("ITEM"), QStringLiteral("URL of the item."));
    const QCommandLineOption contentType(QStringLiteral("content-type"),
        QStringLiteral("MIME type of the payload; guessed from the file name otherwise."),
        QStringLiteral("type"));
    session.addOption(contentType);
    session.addOption(etagOption());
    session.addOption(showServerCopyOption());
    if (const int code = session.parse(arguments, 2, 2); code >= 0) {
        return code;
    }
    const QString fileName = session.positional().at(0);
    const bool modify = session.parser.isSet(etagOption());
    QString etag;
    int code = 0;
    // Checked before the URL is worked on and the file is opened, so an empty etag ends the
    // command early.
    if (modify && !givenEtag(session, &etag, &code)) {
        return code;
    }
    DavUrl url;
    if (!session.davUrl(session.positional().at(1), &url, &code)) {
        return code;
    }
    QFile file(fileName);
    // For - the open standard input is used, and the name given to QFile above plays no part in
    // the opening.
    const bool opened = fileName == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                       : file.open(QIODevice::ReadOnly);
    if (!opened) {
        return session.failure(
            QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
    }
    // The whole payload is held in memory, as the item below carries it as one array.
    const QByteArray data = file.readAll();
    // An explicit --content-type is used unchanged. Otherwise the guess may rest on
    // session.protocol, so for standard input --protocol makes the difference between a calendar
    // and a contact.
    const QString type = session.parser.isSet(contentType)
        ? session.parser.value(contentType)
        : guessContentType(fileName, session.protocol);
    const bool showCopy = session.parser.isSet(showServerCopyOption());
    // One item serves both branches. Its etag is empty for a create, and for a modify it names the
    // version to be replaced.
    const DavItem item(url, type, data, etag);
    bool ok = false;
    DavItem result;
    if (modify) {
        auto job = session.runWaiting([&] { return new DavItemModifyJob(item); }, &ok);
        if (!ok) {
            // On a conflict the modify job brings the server's copy along, so no further request
            // is made here, unlike in the create branch.
            return job->hasConflict() ? session.conflict(*job, job->freshItem(), showCopy)
                                      : session.failure(*job);
        }
        result = job->item();
    } else {
        auto job = session.runWaiting([&] { return new DavItemCreateJob(item); }, &ok);
        if (!ok) {
            if (!job->hasConflict()) {
                return session.failure(*job);
            }
            // The create job leaves the existing resource alone; fetch it for the user.
            bool fetched = false;
            auto fetch = session.runWaiting([&] { return new DavItemFetchJob(item); }, &fetched);
            // If the extra fetch fails as well, an empty item stands in for the server's copy, and
            // the user still learns of the conflict itself. The code returned belongs to the
            // create, not to the fetch.
            return session.conflict(*job, fetched ? fetch->item() : DavItem(), showCopy);
        }
        result = job->item();
    }
    // A notice only: the upload has worked, and the command still ends with success.
    if (result.etag().isEmpty()) {
        // Without one the next put --etag or delete cannot name the version it replaces.
        Output::err(QStringLiteral("ossel %1: the server gave no etag for %2\n")
                        .arg(name, Output::shownLine(result.url())));
    }
    if (session.json) {
        QJsonObject object = Output::itemJson(result, false);
        object.insert(QStringLiteral("created"), !modify);
        if (result.etag().isEmpty()) {
            // insert() replaces what itemJson may have put under this key, so a missing etag is
            // null for a script and cannot be taken for a value to hand back with --etag.
            object.insert(QStringLiteral("etag"), QJsonValue());
        }
        Output::json(object);
    } else {
        Output::out(
            (modify ? QStringLiteral("modified ") : QStringLiteral("created ")) % itemLine(result));
    }
    return ExitSuccess;
}

// One line for a done request: "deleted URL", or {"url": URL, "deleted": true} in JSON.
int reportDone(const Session &session, const DavUrl &url, const QString &what)
{
    // what serves both as the word in the text and as the key in the JSON, so callers pass a plain
    // past participle such as deleted. Success is returned in either case, so it may be called
    // only after the job's result has been checked.
    if (session.json) {
        Output::json(QJsonObject {{QStringLiteral("url"), Output::shown(url)}, {what, true}});
    } else {
        Output::out(what + QLatin1Char(' ') + Output::shownLine(url) + QLatin1Char('\n'));
    }
    return ExitSuccess;
}

// Listed in the command table as delete, which C++ reserves as a keyword. The etag makes the
// deletion conditional: if the item has changed since, the outcome is a conflict.
int remove(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] ITEM --etag ETAG"),
        QStringLiteral("Deletes one item, provided the server's copy still has the etag."));
    session.parser.addPositionalArgument(
        QStringLiteral("ITEM"), QStringLiteral("URL of the item."));
    session.addOption(etagOption());
    session.addOption(showServerCopyOption());
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    // The parser treats every option as optional, so the requirement is enforced here, with a
    // clearer message than the one givenEtag has for an empty value.
    if (!session.parser.isSet(etagOption())) {
        return session.usage(QStringLiteral("--etag is required"));
    }
    QString etag;
    int code = 0;
    if (!givenEtag(session, &etag, &code)) {
        return code;
    }
    DavUrl url;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    bool ok = false;
    // URL and etag are all a deletion needs; media type and data stay empty.
    auto job = session.runWaiting(
        [&] { return new DavItemDeleteJob(DavItem(url, QString(), QByteArray(), etag)); }, &ok);
    if (!ok) {
        return job->hasConflict()
            ? session.conflict(*job, job->freshItem(), session.parser.isSet(showServerCopyOption()))
            : session.failure(*job);
    }
    return reportDone(session, url, QStringLiteral("deleted"));
}

// Gathers all the changes asked for into one job, so a single run can rename a collection,
// recolour it and remove properties.
int set(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION"),
        QStringLiteral("Changes properties of a collection."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    const QCommandLineOption displayName(
        QStringLiteral("name"), QStringLiteral("New display name."), QStringLiteral("text"));
    const QCommandLineOption color(QStringLiteral("color"),
        QStringLiteral("New colour, e.g. #3366ff."), QStringLiteral("color"));
    const QCommandLineOption removed(QStringLiteral("remove"),
        QStringLiteral(
            "Remove the property NS:NAME, e.g. http://apple.com/ns/ical/:calendar-color; "
            "may be repeated."),
        QStringLiteral("property"));
    session.addOption(displayName);
    session.addOption(color);
    session.addOption(removed);
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    // Without this test a job with no changes in it would be run.
    if (!session.parser.isSet(displayName) && !session.parser.isSet(color)
        && !session.parser.isSet(removed)) {
        return session.usage(QStringLiteral("nothing to change: give --name, --color or --remove"));
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    bool ok = false;
    auto owned = session.runWaiting(
        [&] {
            auto *job = new DavCollectionModifyJob(url);
            if (session.parser.isSet(displayName)) {
                job->setProperty(QStringLiteral("displayname"), session.parser.value(displayName),
                    QStringLiteral("DAV:"));
            }
            // The colour is passed on as the text the user typed, where mkcol turns it into a
            // QColor first.
            if (session.parser.isSet(color)) {
                job->setProperty(
                    QStringLiteral("calendar-color"), session.parser.value(color), icalNs);
            }
            for (const QString &property : session.parser.values(removed)) {
                const auto qualified = qualifiedName(property);
                // The pair holds the namespace first, but the job takes the name first, hence
                // second before first.
                job->removeProperty(qualified.second, qualified.first);
            }
            return job;
        },
        &ok);
    auto *job = owned.get();
    if (!ok) {
        return session.failure(*job);
    }
    return reportDone(session, url, QStringLiteral("modified"));
}

/** A colour as --color gives it: #RRGGBB, #RRGGBBAA (alpha last, as calendar-color has it), a name.
 */
QColor colorOption(const QString &text)
{
    // QColor reads nine characters as #AARRGGBB, with alpha first, so this form is taken apart by
    // hand. #3366ff80 splits into #3366ff and 80, which is 128 in decimal, and gives red 51, green
    // 102, blue 255 and alpha 128.
    if (text.size() == 9 && text.startsWith(QLatin1Char('#'))) {
        const QColor color(text.left(7));
        bool ok = false;
        const int alpha = text.midRef(7).toInt(&ok, 16);
        // A bad digit in either part, as in #3366ffzz, makes the whole value invalid. An invalid
        // QColor is how callers learn of it.
        if (!color.isValid() || !ok) {
            return QColor();
        }
        return QColor(color.red(), color.green(), color.blue(), alpha);
    }
    // All other forms are left to Qt, including #RRGGBB and colour names.
    return QColor::isValidColor(text) ? QColor(text) : QColor();
}

// Checks every option before any request is made, since a collection created with the wrong kind
// or colour would already exist on the server when the mistake came out.
int mkcol(const QString &name, const QStringList &arguments)
{
    Session session(name,
        QStringLiteral("[options] URL --calendar|--addressbook [--name N] [--color C] "
                       "[--description D] [--kinds event,todo]"),
        QStringLiteral("Creates a calendar (MKCALENDAR) or an address book (extended MKCOL) at "
                       "the URL; with --protocol groupdav, a GroupDAV collection (MKCOL, then "
                       "its resource type where the server has not set it)."));
    session.parser.addPositionalArgument(
        QStringLiteral("URL"), QStringLiteral("URL of the new collection."));
    const QCommandLineOption calendar(
        QStringLiteral("calendar"), QStringLiteral("Create a calendar."));
    const QCommandLineOption addressBook(
        QStringLiteral("addressbook"), QStringLiteral("Create an address book."));
    const QCommandLineOption displayName(
        QStringLiteral("name"), QStringLiteral("Display name."), QStringLiteral("text"));
    const QCommandLineOption color(QStringLiteral("color"),
        QStringLiteral("Colour of a calendar: #RRGGBB, #RRGGBBAA or a colour name."),
        QStringLiteral("color"));
    const QCommandLineOption description(
        QStringLiteral("description"), QStringLiteral("Description."), QStringLiteral("text"));
    const QCommandLineOption kinds(QStringLiteral("kinds"),
        QStringLiteral("What a calendar takes, comma-separated: event, todo, journal, freebusy. "
                       "Default: the server's choice."),
        QStringLiteral("list"));
    session.addOption(calendar);
    session.addOption(addressBook);
    session.addOption(displayName);
    session.addOption(color);
    session.addOption(description);
    session.addOption(kinds);
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    // Equal means both given or neither, and either case is refused by the one comparison.
    if (session.parser.isSet(calendar) == session.parser.isSet(addressBook)) {
        return session.usage(QStringLiteral("give exactly one of --calendar and --addressbook"));
    }
    const bool book = session.parser.isSet(addressBook);
    if (book && (session.parser.isSet(color) || session.parser.isSet(kinds))) {
        return session.usage(QStringLiteral("an address book takes no --color or --kinds"));
    }
    QColor chosenColor;
    // Without --color the colour stays invalid, and it is handed to the job in that state.
    if (session.parser.isSet(color)) {
        chosenColor = colorOption(session.parser.value(color));
        if (!chosenColor.isValid()) {
            return session.usage(QStringLiteral("not a colour: %1")
                                     .arg(Output::escaped(session.parser.value(color))));
        }
    }
    DavCollection::ContentTypes components;
    if (session.parser.isSet(kinds)) {
        const QStringList words
            = session.parser.value(kinds).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &word : words) {
            const QString kind = word.trimmed().toLower();
            if (kind == QLatin1String("event")) {
                components |= DavCollection::VEvent;
            } else if (kind == QLatin1String("todo")) {
                components |= DavCollection::VTodo;
            } else if (kind == QLatin1String("journal")) {
                components |= DavCollection::VJournal;
            } else if (kind == QLatin1String("freebusy")) {
                components |= DavCollection::VFreeBusy;
            } else {
                return session.usage(
                    QStringLiteral("unknown kind: %1 (event, todo, journal or freebusy)")
                        .arg(Output::escaped(word)));
            }
        }
        // A value such as a lone comma has no words at all. An empty set would otherwise look like
        // --kinds not being given, and the server would choose.
        if (!components) {
            return session.usage(QStringLiteral("--kinds names no kind"));
        }
    }
    // The kind of collection implies the dialect unless --protocol was given; this has to happen
    // before davUrl() makes the URL. An explicit groupdav is kept with either kind.
    if (!session.protocolGiven) {
        session.protocol = book ? CardDav : CalDav;
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    bool ok = false;
    auto owned = session.runWaiting(
        [&] {
            auto *job = new DavCollectionCreateJob(
                url, book ? DavCollectionCreateJob::AddressBook : DavCollectionCreateJob::Calendar);
            // Options that were not given arrive as empty strings, and components as an empty set,
            // which stands for the server's own choice of kinds.
            job->setDisplayName(session.parser.value(displayName));
            job->setDescription(session.parser.value(description));
            job->setColor(chosenColor);
            job->setComponents(components);
            return job;
        },
        &ok);
    auto *job = owned.get();
    // A partly failed creation is let through because the collection now exists: its URL has to be
    // reported, or the user would not know there is something to use or delete.
    if (!ok && job->error() != CollectionCreatePartly) {
        return session.failure(*job);
    }
    // Made, but without some of its properties: the user is told which, and the run fails.
    const int exitCode = ok ? int(ExitSuccess) : session.failure(*job);
    // Taken from the job's collection and not from the argument, so the output names what the job
    // reports as created.
    const DavUrl made = job->collection().url();
    if (session.json) {
        // Empty after a full success, so a script can read the key in both cases.
        QJsonArray failed;
        for (const QString &property : job->failedProperties()) {
            failed.append(property);
        }
        Output::json(QJsonObject {{QStringLiteral("url"), Output::shown(made)},
            {QStringLiteral("created"), true}, {QStringLiteral("failedProperties"), failed}});
    } else {
        Output::out(QStringLiteral("created ") + Output::shownLine(made) + QLatin1Char('\n'));
    }
    return exitCode;
}

// Takes no etag, unlike remove: the URL alone decides what is deleted, together with its contents.
int rmcol(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION"),
        QStringLiteral("Deletes a whole collection with everything in it."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    bool ok = false;
    auto job = session.runWaiting([&] { return new DavCollectionDeleteJob(url); }, &ok);
    if (!ok) {
        return session.failure(*job);
    }
    return reportDone(session, url, QStringLiteral("deleted"));
}

// Runs one search, by name or by address, and prints the properties reported for the matches.
// Results that came with an error are still printed, but the exit code is then a failure.
int search(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] URL (--name TEXT | --address TEXT)"),
        QStringLiteral("Searches the principals of a server."));
    session.parser.addPositionalArgument(
        QStringLiteral("URL"), QStringLiteral("A URL of the server."));
    const QCommandLineOption byName(QStringLiteral("name"),
        QStringLiteral("Match the display name against this text."), QStringLiteral("text"));
    const QCommandLineOption byAddress(QStringLiteral("address"),
        QStringLiteral("Match the calendar user address against this text."),
        QStringLiteral("text"));
    const QCommandLineOption property(QStringLiteral("prop"),
        QStringLiteral("Property to report, NAME (in DAV:) or NS:NAME; may be repeated. "
                       "Default: displayname."),
        QStringLiteral("name"));
    session.addOption(byName);
    session.addOption(byAddress);
    session.addOption(property);
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    // Refuses both and neither with one comparison, as mkcol does for its two kinds.
    if (session.parser.isSet(byName) == session.parser.isSet(byAddress)) {
        return session.usage(QStringLiteral("give exactly one of --name and --address"));
    }
    DavUrl url;
    int code = 0;
    if (!session.davUrl(session.positional().first(), &url, &code)) {
        return code;
    }
    const bool nameSearch = session.parser.isSet(byName);
    bool ok = false;
    auto owned = session.runWaiting(
        [&] {
            auto *job = new DavPrincipalSearchJob(url,
                nameSearch ? DavPrincipalSearchJob::SearchByDisplayName
                           : DavPrincipalSearchJob::SearchByUserAddress,
                session.parser.value(nameSearch ? byName : byAddress));
            QStringList properties = session.parser.values(property);
            // With --prop given the default is not added, so displayname has to be named again if
            // it is wanted as well.
            if (properties.isEmpty()) {
                properties.append(QStringLiteral("displayname"));
            }
            for (const QString &text : qAsConst(properties)) {
                const auto qualified = qualifiedName(text);
                // The name goes first, the reverse of the order in the pair.
                job->fetchProperty(qualified.second, qualified.first);
            }
            return job;
        },
        &ok);
    auto *job = owned.get();
    const auto results = job->results();
    if (!ok) {
        session.failure(*job);
        // With nothing to show, the error is the whole answer, and no empty result list is written
        // in JSON mode.
        if (results.isEmpty()) {
            return ExitFailure;
        }
    }
    if (session.json) {
        QJsonArray array;
        // Each entry is one property with its value, not one principal, so a search for two
        // properties can give several entries for the same match.
        for (const auto &result : results) {
            array.append(QJsonObject {{QStringLiteral("namespace"), result.namespaceUri},
                {QStringLiteral("name"), result.propertyName},
                {QStringLiteral("value"), result.propertyValue}});
        }
        Output::json(QJsonObject {{QStringLiteral("results"), array}});
    } else {
        for (const auto &result : results) {
            // The namespace stands in braces before the name, which keeps properties of the same
            // name apart. All three parts come from the server and are therefore escaped.
            Output::out(QLatin1Char('{') % Output::escaped(result.namespaceUri) % QLatin1Char('}')
                % Output::escaped(result.propertyName) % QLatin1String(": ")
                % Output::escaped(result.propertyValue) % QLatin1Char('\n'));
        }
    }
    return ok ? ExitSuccess : ExitFailure;
}

// Takes the DER bytes of a certificate or of a public key. SHA-256 gives 32 bytes, shown as 32
// pairs of capital hex digits with colons between them, 95 characters in all.
QString fingerprintOf(const QByteArray &der)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

// Fetches the chain and describes each certificate twice in one pass, as a JSON object and as
// text, of which one is printed at the end. It works on a plain QUrl and does not go through
// davUrl(), as there is no collection or item to address.
int cert(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] URL"),
        QStringLiteral("Shows the certificate chain an https server presents, with the SHA-256 "
                       "fingerprints of each certificate and of its public key. Nothing is "
                       "trusted and no request is sent: check a fingerprint by another way, "
                       "then give it to --pin-sha256."));
    session.parser.addPositionalArgument(
        QStringLiteral("URL"), QStringLiteral("An https URL of the server."));
    if (const int code = session.parse(arguments, 1, 1); code >= 0) {
        return code;
    }
    // Strict mode makes a malformed URL invalid, where the default would try to repair it, so the
    // user sees the error and not the chain of some other address.
    const QUrl url(session.positional().first(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("https")) {
        return session.usage(QStringLiteral("not an https URL: %1").arg(Output::shown(url)));
    }
    bool ok = false;
    auto job = run(new Sluice::CertificateChainJob(url), &ok);
    if (!ok) {
        return session.failure(job->errorString());
    }
    QJsonArray array;
    QString text;
    int index = 0;
    for (const QSslCertificate &certificate : job->certificates()) {
        const QString subject = certificate.subjectDisplayName();
        const QString issuer = certificate.issuerDisplayName();
        QStringList names;
        const auto alternatives = certificate.subjectAlternativeNames();
        // The map is keyed by the type of name, and only the values are kept, so DNS names and IP
        // addresses end up in one list.
        for (auto it = alternatives.constBegin(); it != alternatives.constEnd(); ++it) {
            names.append(it.value());
        }
        // Both dates are turned into UTC, so the output does not depend on the time zone of the
        // machine.
        const QString from = certificate.effectiveDate().toUTC().toString(Qt::ISODate);
        const QString until = certificate.expiryDate().toUTC().toString(Qt::ISODate);
        // Qt's own test also verifies the signature, which is beside the point here: a
        // certificate that names itself as its issuer has no CA behind it.
        const bool selfSigned = subject == issuer;
        // The two fingerprints differ in how long they last: a renewed certificate has a new one,
        // while that of the public key stays the same if the server keeps its key.
        const QString sha256 = fingerprintOf(certificate.toDer());
        const QString keySha256 = fingerprintOf(certificate.publicKey().toDer());
        array.append(
            QJsonObject {{QStringLiteral("subject"), subject}, {QStringLiteral("issuer"), issuer},
                {QStringLiteral("names"), QJsonArray::fromStringList(names)},
                {QStringLiteral("notBefore"), from}, {QStringLiteral("notAfter"), until},
                {QStringLiteral("selfSigned"), selfSigned}, {QStringLiteral("sha256"), sha256},
                {QStringLiteral("publicKeySha256"), keySha256}});
        // Certificates are numbered from 0 in the order the job gives them. Where a line has two
        // values, passing both to one arg() call fills the places together, so a %2 inside an
        // issuer's name stays plain text. The subject is filled in last for the same reason.
        text += QStringLiteral("certificate %1: %2\n").arg(index++).arg(Output::escaped(subject))
            + QStringLiteral("  issuer: %1%2\n")
                  .arg(Output::escaped(issuer),
                      selfSigned ? QStringLiteral(" (self-signed)") : QString())
            + QStringLiteral("  names: %1\n").arg(Output::escaped(names.join(QLatin1String(", "))))
            + QStringLiteral("  valid: %1 to %2\n").arg(from, until)
            + QStringLiteral("  sha256: %1\n").arg(sha256)
            + QStringLiteral("  public key sha256: %1\n").arg(keySha256);
    }
    if (session.json) {
        Output::json(QJsonObject {{QStringLiteral("certificates"), array}});
    } else {
        Output::out(text);
    }
    return ExitSuccess;
}

} // namespace

// Gives the single table of subcommands, built on the first call and kept until the program ends,
// so the returned reference may be held. The functions above are local to this unit and are
// reached through it alone.
const QVector<Command> &commands()
{
    // Each row holds the name typed by the user, the arguments for the help, a summary and the
    // function to call, which takes the name and the remaining arguments and returns the exit
    // code. Name and function need not match, as with delete and remove. The synopsis repeats what
    // the function tells its Session, so both have to be changed together.
    static const QVector<Command> table = {
        {QStringLiteral("discover"), QStringLiteral("ADDRESS-OR-URL..."),
            QStringLiteral("List the calendars and address books of an address, host or URL."),
            discover},
        {QStringLiteral("list"), QStringLiteral("COLLECTION"),
            QStringLiteral("List the items of a collection with their etags."), list},
        {QStringLiteral("get"), QStringLiteral("ITEM [-o FILE]"),
            QStringLiteral("Download one item."), get},
        {QStringLiteral("fetch"), QStringLiteral("COLLECTION ITEM..."),
            QStringLiteral("Download several items with one request."), fetch},
        {QStringLiteral("put"), QStringLiteral("FILE ITEM [--etag ETAG]"),
            QStringLiteral("Create an item, or modify it with --etag."), put},
        {QStringLiteral("delete"), QStringLiteral("ITEM --etag ETAG"),
            QStringLiteral("Delete an item."), remove},
        {QStringLiteral("set"),
            QStringLiteral("COLLECTION [--name N] [--color C] [--remove NS:PROP]"),
            QStringLiteral("Change properties of a collection."), set},
        {QStringLiteral("mkcol"),
            QStringLiteral("URL --calendar|--addressbook [--name N] [--color C] "
                           "[--description D] [--kinds event,todo]"),
            QStringLiteral("Create a calendar or an address book."), mkcol},
        {QStringLiteral("rmcol"), QStringLiteral("COLLECTION"),
            QStringLiteral("Delete a collection."), rmcol},
        {QStringLiteral("search"), QStringLiteral("URL --name TEXT | --address TEXT"),
            QStringLiteral("Search the principals of a server."), search},
        {QStringLiteral("sync"), QStringLiteral("COLLECTION DIR [--prefer local|server]"),
            QStringLiteral("Synchronize a collection with a folder, both ways."), syncCommand},
        {QStringLiteral("cert"), QStringLiteral("URL"),
            QStringLiteral("Show a server's certificate chain and fingerprints, trusting nothing."),
            cert},
    };
    return table;
}

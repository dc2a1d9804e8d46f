/*
 * Turns what a user typed into a context URL by asking candidate URLs one after another until one
 * answers as a DAV service. doStart() parses the input and ends at once for a full URL; otherwise
 * it starts with an SRV lookup, or with guessed URLs when DNS is not to be asked. An SRV answer
 * with usable targets leads to a TXT lookup, and the two together fill the probes queue.
 * probeNext() takes that queue from the front, and when it is empty picks the next stage from
 * secureStep, plainAllowed and afterGuesses. As the stages are asynchronous, their progress is
 * kept in the private object, with pendingName marking the lookup still owed an answer.
 */
#include "davservicediscoveryjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davresponses.h"
#include "davserviceresolver.h"
#include "davxml.h"
#include "multistatus.h"
#include "parlance.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "servicenames.h"

#include <QDomDocument>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>

namespace Ossel {

namespace {

// A DNS answer names at most this many targets worth a try; more only make a hostile answer
// cost requests.
constexpr int maxServiceTargets = 8;

// The label ends in a dot so that the domain can be appended directly: CalDav with secure gives
// "_caldavs._tcp.", and with example.com "_caldavs._tcp.example.com". Without secure the "s" falls
// away.
QString serviceLabel(Protocol protocol, bool secure)
{
    const QString base
        = protocol == CardDav ? QStringLiteral("_carddav") : QStringLiteral("_caldav");
    return base + (secure ? QStringLiteral("s._tcp.") : QStringLiteral("._tcp."));
}

QString wellKnownPath(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral("/.well-known/carddav")
                               : QStringLiteral("/.well-known/caldav");
}

} // namespace

class DavServiceDiscoveryJobPrivate : public DavJobBasePrivate
{
public:
    /** One URL to ask, and what to say of it when it answers. */
    struct Probe
    {
        QUrl url;
        DavServiceDiscoveryJob::FoundBy foundBy = DavServiceDiscoveryJob::NotFound;
        QString serviceName; // the SRV name that led here
        QString pathSource; // "txt", "well-known" or "root" for SRV targets
    };

    bool parseInput();
    void lookUpServices(bool secure);
    void onServicesFound(const QString &name, const QVector<DavServiceRecord> &records);
    void onTextsFound(const QString &name, const QList<QByteArray> &texts);
    void queueGuesses();
    void probeNext();
    void onProbeResult(Sluice::DavJob *job, const Probe &probe);
    void finishFound(const QUrl &finalUrl, const Probe &probe);
    void fail(int errorNumber);
    QUrl withLogin(QUrl url) const;
    void disconnectResolver();

    // What the caller gave.
    QString address;
    Protocol protocol = CalDav;
    QString givenUser;
    QString givenPassword;
    bool plainAllowed = false;
    // -1 leaves the port out of the guessed URLs. A port typed in the address replaces one set
    // with setPort().
    int port = -1;
    // Turns null when the resolver is deleted, so it is tested before each lookup. It points
    // either to the caller's resolver or to ownResolver.
    QPointer<DavServiceResolver> resolver;
    std::unique_ptr<DavServiceResolver> ownResolver;

    // What the input names.
    QString domain;
    QString host; // the host of the guessed URLs: the domain, or the host given
    QUrl givenUrl;
    // The whole e-mail address, not just the part before the '@'; withLogin() uses it when no user
    // was set.
    QString defaultUser;
    // Cleared by parseInput() for an IP address or a typed port, which makes doStart() go straight
    // to the guessed URLs.
    bool askDns = true;

    // The search.
    bool secureStep = true;
    // The name whose SRV or TXT answer is awaited, empty when none is. Answers for another name
    // are ignored.
    QString pendingName;
    // The checked SRV targets, held from the SRV answer until the TXT answer gives their path.
    QVector<DavServiceRecord> pendingRecords;
    QVector<Probe> probes;
    // Stays set once either SRV name has said so, and keeps queueGuesses() from guessing.
    bool dnsSaysNone = false;
    // Tells the two failures apart when dnsSaysNone is set: targets that did not answer, or no
    // targets at all.
    bool triedServiceTargets = false;
    // Makes an empty queue final: with this set, probeNext() fails instead of starting another
    // stage.
    bool afterGuesses = false;
    // Says which answer is owed, so that the handler for a deleted resolver calls the right
    // function.
    bool waitingForTexts = false;
    QMetaObject::Connection servicesConnection;
    QMetaObject::Connection textsConnection;

    // The result.
    DavUrl context;
    DavServiceDiscoveryJob::FoundBy foundBy = DavServiceDiscoveryJob::NotFound;
    // The probe as it was asked, before redirects; foundByText() needs it beside the context URL.
    Probe foundProbe;
    bool outsideDomain = false;
};

// Sets givenUrl and domain for a URL, or host, domain and perhaps defaultUser and port for the
// rest. Returns false for input that fits none of these forms, which doStart() reports before
// anything is sent.
bool DavServiceDiscoveryJobPrivate::parseInput()
{
    const QString text = address.trimmed();
    if (text.contains(QLatin1String("://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || !isRequestable(url)
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            return false;
        }
        givenUrl = url;
        domain = url.host().toLower();
        return true;
    }
    QString hostPart = text;
    const int at = text.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        // A colon, slash or space in the user part is a mistyped URL or a password.
        const QString local = text.left(at);
        if (local.isEmpty() || std::any_of(local.cbegin(), local.cend(), [](QChar c) {
                return c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char(':')
                    || c == QLatin1Char('/');
            })) {
            return false;
        }
        defaultUser = text;
        hostPart = text.mid(at + 1);
    }
    // The host part is parsed as a URL authority, so that a port, an IPv6 literal in brackets
    // and nothing else get through.
    QUrl authority;
    authority.setScheme(QStringLiteral("https"));
    authority.setAuthority(hostPart, QUrl::StrictMode);
    if (!authority.isValid() || authority.host().isEmpty() || !authority.userInfo().isEmpty()
        || hostPart.contains(QLatin1Char('/')) || hostPart.contains(QLatin1Char('?'))
        || hostPart.contains(QLatin1Char('#'))) {
        return false;
    }
    // QUrl gives the host of "[::1]" without its brackets, a form QHostAddress can read. A null
    // result means the host is a name and has to pass checkedHostName().
    const QHostAddress literal(authority.host());
    if (literal.isNull()) {
        host = checkedHostName(authority.host());
        if (host.isEmpty()) {
            return false;
        }
    } else {
        // An SRV name is made by putting labels in front of a domain, which makes no sense for an
        // IP address.
        host = authority.host();
        askDns = false;
    }
    domain = host;
    // QUrl reports -1 when no port was typed. For "localhost:5232" this sets port to 5232 and
    // leaves out the SRV steps, since the user has already named the server.
    if (authority.port() > 0) {
        port = authority.port();
        askDns = false;
    }
    return true;
}

// Drops user info the URL came with before adding any, so a redirect target cannot bring its own.
// With the domain example.com and a set password, a URL on dav.example.com gets the login and one
// on dav.example.net comes back bare. Without any user name a set password is left out as well.
QUrl DavServiceDiscoveryJobPrivate::withLogin(QUrl url) const
{
    url.setUserInfo(QString());
    const QString user = !givenUser.isEmpty() ? givenUser : defaultUser;
    if (!isWithinDomain(url.host(), domain) || user.isEmpty()) {
        return url;
    }
    url.setUserName(user);
    if (!givenPassword.isEmpty()) {
        url.setPassword(givenPassword);
    }
    return url;
}

void DavServiceDiscoveryJobPrivate::disconnectResolver()
{
    QObject::disconnect(servicesConnection);
    QObject::disconnect(textsConnection);
    pendingName.clear();
}

// Starts one SRV step, over TLS or plain. secureStep is kept beyond the lookup because
// onTextsFound() takes the scheme and default port from it, and probeNext() the next stage.
void DavServiceDiscoveryJobPrivate::lookUpServices(bool secure)
{
    secureStep = secure;
    if (!resolver) {
        // The caller's resolver is gone; what DNS would have said is not known.
        queueGuesses();
        return;
    }
    pendingName = serviceLabel(protocol, secure) + domain;
    waitingForTexts = false;
    qCDebug(OSSEL_LOG) << "Looking up SRV" << pendingName;
    DavJobBase *const self = owner;
    // Connected before the question is asked, so that the answer cannot be missed. The name is
    // compared because a resolver set by the caller may be answering other users too.
    servicesConnection = QObject::connect(resolver.data(), &DavServiceResolver::servicesFound, self,
        [this, self](const QString &name, const QVector<DavServiceRecord> &records) {
            if (!self->isFinished() && name == pendingName) {
                onServicesFound(name, records);
            }
        });
    resolver->lookUpServices(pendingName);
}

// Also called with an empty list when the lookup failed or the resolver was deleted; both are
// treated as a domain without SRV records.
void DavServiceDiscoveryJobPrivate::onServicesFound(
    const QString &name, const QVector<DavServiceRecord> &records)
{
    // Each lookup makes its own connection; left in place, this one would handle the answer to the
    // plain lookup a second time.
    QObject::disconnect(servicesConnection);
    // This is just noted, not acted on: the plain SRV name may still name a target, and
    // queueGuesses() decides at the end.
    if (saysNoService(records)) {
        qCDebug(OSSEL_LOG) << name << "says the service is not offered";
        dnsSaysNone = true;
    }
    pendingRecords.clear();
    // Targets are tried by priority; the random generator serves the weighted choice among records
    // of equal priority.
    const QVector<DavServiceRecord> ordered
        = orderedServiceRecords(records, QRandomGenerator::global());
    for (const DavServiceRecord &record : ordered) {
        DavServiceRecord checked = record;
        checked.target = checkedHostName(record.target);
        // Port 0 or 65536 drops the record. Dropped records do not count towards
        // maxServiceTargets, as the limit is compared with the accepted ones.
        if (checked.target.isEmpty() || record.port <= 0 || record.port > 65535) {
            qCDebug(OSSEL_LOG) << "Passing over the SRV target" << record.target << record.port;
            continue;
        }
        pendingRecords.append(checked);
        if (pendingRecords.size() == maxServiceTargets) {
            break;
        }
    }
    // With no target to ask there is no use for a TXT path, so the search moves on: from the
    // secure name to the plain one if allowed, else to the guesses.
    if (pendingRecords.isEmpty()) {
        pendingName.clear();
        if (secureStep && plainAllowed) {
            lookUpServices(false);
        } else {
            queueGuesses();
        }
        return;
    }
    // The resolver may have been deleted since the SRV question. The targets are still good, so
    // they are asked without a TXT path.
    if (!resolver) {
        onTextsFound(name, {});
        return;
    }
    waitingForTexts = true;
    DavJobBase *const self = owner;
    textsConnection = QObject::connect(resolver.data(), &DavServiceResolver::textsFound, self,
        [this, self](const QString &name, const QList<QByteArray> &texts) {
            if (!self->isFinished() && name == pendingName) {
                onTextsFound(name, texts);
            }
        });
    resolver->lookUpTexts(name);
}

// Turns each pending target into probes: one with a usable TXT path, otherwise two. Eight targets
// without a path thus give up to sixteen requests.
void DavServiceDiscoveryJobPrivate::onTextsFound(
    const QString &name, const QList<QByteArray> &texts)
{
    QObject::disconnect(textsConnection);
    pendingName.clear();
    QString path = contextPathFromTexts(texts);
    // A refused path counts as no path, so the targets are still asked at their .well-known
    // address and root.
    if (!path.isEmpty() && !isSafeContextPath(path)) {
        qCDebug(OSSEL_LOG) << "Passing over the TXT path of" << name;
        path.clear();
    }
    for (const DavServiceRecord &record : qAsConst(pendingRecords)) {
        QUrl url;
        url.setScheme(secureStep ? QStringLiteral("https") : QStringLiteral("http"));
        url.setHost(record.target);
        if (record.port != (secureStep ? 443 : 80)) {
            url.setPort(record.port);
        }
        const auto add = [&](const QString &urlPath, const QString &source) {
            QUrl probeUrl = url;
            probeUrl.setPath(urlPath, QUrl::StrictMode);
            if (probeUrl.isValid()) {
                probes.append({probeUrl, DavServiceDiscoveryJob::ServiceRecord, name, source});
            }
        };
        if (!path.isEmpty()) {
            add(path, QStringLiteral("txt"));
        } else {
            // Without a TXT path the target is asked as a host is (RFC 6764 §6).
            add(wellKnownPath(protocol), QStringLiteral("well-known"));
            add(QStringLiteral("/"), QStringLiteral("root"));
        }
    }
    // Must come before pendingRecords is cleared, and keeps a true value from the secure step.
    triedServiceTargets = triedServiceTargets || !pendingRecords.isEmpty();
    pendingRecords.clear();
    probeNext();
}

// Last stage of the search. For example.com with plain http allowed it queues four probes:
// .well-known and root over https, then the same two over http.
void DavServiceDiscoveryJobPrivate::queueGuesses()
{
    afterGuesses = true;
    if (dnsSaysNone) {
        // The domain said so itself; an address guessed here would contradict it.
        fail(triedServiceTargets ? ServiceNotFound : ServiceNotOffered);
        return;
    }
    QStringList schemes {QStringLiteral("https")};
    if (plainAllowed) {
        schemes.append(QStringLiteral("http"));
    }
    for (const QString &scheme : qAsConst(schemes)) {
        QUrl url;
        url.setScheme(scheme);
        url.setHost(host);
        // The same port goes into both schemes, so "example.com:8443" with plain http allowed is
        // asked on 8443 over https and then over http.
        url.setPort(port);
        url.setPath(wellKnownPath(protocol));
        probes.append({url, DavServiceDiscoveryJob::WellKnownUri, QString(), QString()});
        url.setPath(QStringLiteral("/"));
        probes.append({url, DavServiceDiscoveryJob::HostRoot, QString(), QString()});
    }
    probeNext();
}

// Sends the next probe or, when the queue is empty, moves to the next stage: secure SRV, plain SRV
// if allowed, guesses, failure. Each stage that queues probes comes back here, and so does each
// probe that found nothing.
void DavServiceDiscoveryJobPrivate::probeNext()
{
    if (probes.isEmpty()) {
        if (afterGuesses) {
            fail(ServiceNotFound);
        } else if (secureStep && plainAllowed) {
            lookUpServices(false);
        } else {
            queueGuesses();
        }
        return;
    }
    // Taken as a copy, because the result handler needs it after it has left the queue.
    const Probe probe = probes.takeFirst();
    const QDomDocument document = propfindDocument(
        {{Dav::ns(), Dav::currentUserPrincipal()}, {Dav::ns(), Dav::resourcetype()}});
    // A user name without a password would go out as a Basic login with an empty password.
    const QUrl target = givenPassword.isEmpty() ? probe.url : withLogin(probe.url);
    Sluice::DavJob *job
        = RequestFactory::propFind(target, document.toString(1), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    // Logs probe.url and not target, since target may carry the login.
    qCDebug(OSSEL_LOG) << "Asking" << probe.url.toDisplayString();
    onResultOf(job, [this, job, probe] { onProbeResult(job, probe); });
}

// A probe succeeds with a 401 or with a 207 whose body can be read; any other answer, such as 404,
// and any job error lead to the next probe.
void DavServiceDiscoveryJobPrivate::onProbeResult(Sluice::DavJob *job, const Probe &probe)
{
    const int responseCode = responseCodeOf(job);
    if (job->error() == 0) {
        storeResponseCode(responseCode);
        if (responseCode == 401) {
            // A login challenge is a service that wants the user's login to say more.
            finishFound(withoutUserInfo(job->url()), probe);
            return;
        }
        if (responseCode == 207) {
            QVector<MultistatusResponse> responses;
            // The body is read just to tell a real multistatus from something else under that
            // status; the responses themselves are not used.
            if (MultistatusReader::readAll(
                    job->responseData(), &responses, MultistatusReader::Flat)) {
                finishFound(withoutUserInfo(job->url()), probe);
                return;
            }
        }
        qCDebug(OSSEL_LOG) << probe.url.toDisplayString() << "answered" << responseCode;
    } else {
        qCDebug(OSSEL_LOG) << probe.url.toDisplayString() << "failed:" << job->errorText();
        // Kept in case no later probe succeeds; finishFound() resets both values.
        storeJobErrorCode(job->error());
        storeInternalErrorText(job->errorText());
    }
    probeNext();
}

void DavServiceDiscoveryJobPrivate::finishFound(const QUrl &finalUrl, const Probe &probe)
{
    foundBy = probe.foundBy;
    foundProbe = probe;
    // Judged by the URL that answered, not the one asked: if example.com redirects to
    // dav.example.net, the service counts as outside and withLogin() adds no credentials.
    outsideDomain = !isWithinDomain(finalUrl.host(), domain);
    // Unlike in the probes, a user name is put in here even when no password was given.
    context = DavUrl(withLogin(finalUrl), protocol);
    // The failures of earlier probes are no failure of the job.
    storeJobErrorCode(0);
    storeInternalErrorText(QString());
    emitResult();
}

// Ends the job with an error. For an invalid address the text as typed is reported, because domain
// may not have been set.
void DavServiceDiscoveryJobPrivate::fail(int errorNumber)
{
    disconnectResolver();
    recordFailure(errorNumber, 0, errorNumber == InvalidServiceAddress ? address : domain, 0);
    emitResult();
}

DavServiceDiscoveryJob::DavServiceDiscoveryJob(
    const QString &address, Protocol protocol, QObject *parent)
    : DavJobBase(new DavServiceDiscoveryJobPrivate, parent)
{
    Q_D(DavServiceDiscoveryJob);
    d->address = address;
    d->protocol = protocol;
}

DavServiceDiscoveryJob::~DavServiceDiscoveryJob() = default;

void DavServiceDiscoveryJob::doStart()
{
    Q_D(DavServiceDiscoveryJob);
    if ((d->protocol != CalDav && d->protocol != CardDav) || !d->parseInput()) {
        d->fail(InvalidServiceAddress);
        return;
    }
    // givenUrl stays invalid unless parseInput() took the input as a URL, so this tells the two
    // kinds of input apart.
    if (d->givenUrl.isValid()) {
        QUrl url = d->givenUrl;
        if (url.userName().isEmpty() && !d->givenUser.isEmpty()) {
            url.setUserName(d->givenUser);
            url.setPassword(d->givenPassword);
        } else if (url.password().isEmpty() && !d->givenPassword.isEmpty()) {
            url.setPassword(d->givenPassword);
        }
        d->context = DavUrl(url, d->protocol);
        d->foundBy = GivenUrl;
        d->emitResult();
        return;
    }
    if (!d->askDns) {
        d->queueGuesses();
        return;
    }
    // Also true when the caller's resolver was deleted before the start; the job then makes its
    // own.
    if (!d->resolver) {
        d->ownResolver = std::make_unique<DavServiceResolver>();
        d->resolver = d->ownResolver.get();
    }
    // A resolver deleted while it owes an answer answers nothing; the search goes on without.
    QObject::connect(d->resolver.data(), &QObject::destroyed, this, [this, d] {
        // Queued so that the search goes on from the event loop and not inside the resolver's
        // destructor.
        QMetaObject::invokeMethod(
            this,
            [this, d] {
                // An empty pendingName means no lookup is open, for instance while probes are
                // running, and the search does not need the resolver at that moment.
                if (isFinished() || d->pendingName.isEmpty()) {
                    return;
                }
                if (d->waitingForTexts) {
                    d->onTextsFound(d->pendingName, {});
                } else {
                    d->onServicesFound(d->pendingName, {});
                }
            },
            Qt::QueuedConnection);
    });
    d->lookUpServices(true);
}

void DavServiceDiscoveryJob::setCredentials(const QString &user, const QString &password)
{
    Q_D(DavServiceDiscoveryJob);
    d->givenUser = user;
    d->givenPassword = password;
}

void DavServiceDiscoveryJob::setPlainHttpAllowed(bool allowed)
{
    Q_D(DavServiceDiscoveryJob);
    d->plainAllowed = allowed;
}

bool DavServiceDiscoveryJob::isPlainHttpAllowed() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->plainAllowed;
}

// A value outside 1 to 65535, such as 0 or 70000, becomes -1. SRV targets keep the port of their
// record whatever is set here.
void DavServiceDiscoveryJob::setPort(int port)
{
    Q_D(DavServiceDiscoveryJob);
    d->port = port > 0 && port <= 65535 ? port : -1;
}

int DavServiceDiscoveryJob::port() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->port;
}

void DavServiceDiscoveryJob::setResolver(DavServiceResolver *resolver)
{
    Q_D(DavServiceDiscoveryJob);
    d->resolver = resolver;
}

QString DavServiceDiscoveryJob::address() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->address;
}

Protocol DavServiceDiscoveryJob::protocol() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->protocol;
}

// Empty until the job has started, as parseInput() fills it.
QString DavServiceDiscoveryJob::domain() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->domain;
}

DavUrl DavServiceDiscoveryJob::contextUrl() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->context;
}

DavServiceDiscoveryJob::FoundBy DavServiceDiscoveryJob::foundBy() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->foundBy;
}

// User info is removed from the URLs, because this text is meant to be shown.
QString DavServiceDiscoveryJob::foundByText() const
{
    Q_D(const DavServiceDiscoveryJob);
    const QString context = d->context.url().toDisplayString(QUrl::RemoveUserInfo);
    const QString asked = d->foundProbe.url.toDisplayString(QUrl::RemoveUserInfo);
    switch (d->foundBy) {
    case NotFound:
        return QString();
    case GivenUrl:
        return parlanced("libossel", "%1 was given as a URL.").subs(context).toString();
    case ServiceRecord: {
        // Built first as a sentence of its own, then used as %1 in the texts below. The port falls
        // back to 443 or 80 because onTextsFound() leaves default ports out of the URL.
        const QString record
            = parlanced("libossel", "The DNS SRV record %1 names %2 port %3")
                  .subs(d->foundProbe.serviceName)
                  .subs(d->foundProbe.url.host())
                  .subs(d->foundProbe.url.port(
                      d->foundProbe.url.scheme() == QLatin1String("https") ? 443 : 80))
                  .toString();
        if (d->foundProbe.pathSource == QLatin1String("txt")) {
            return parlanced("libossel", "%1, with the path %2 from its TXT record: %3.")
                .subs(record)
                .subs(d->foundProbe.url.path())
                .subs(context)
                .toString();
        }
        if (d->foundProbe.pathSource == QLatin1String("well-known")) {
            return parlanced("libossel", "%1; its .well-known address %2 led to %3.")
                .subs(record)
                .subs(asked)
                .subs(context)
                .toString();
        }
        return parlanced("libossel", "%1; its root %2 answered.")
            .subs(record)
            .subs(context)
            .toString();
    }
    case WellKnownUri:
        return parlanced("libossel", "The .well-known address %1 led to %2.")
            .subs(asked)
            .subs(context)
            .toString();
    case HostRoot:
        return parlanced("libossel", "The server root %1 answered.").subs(context).toString();
    }
    return QString();
}

bool DavServiceDiscoveryJob::isOutsideDomain() const
{
    Q_D(const DavServiceDiscoveryJob);
    return d->outsideDomain;
}

// A given URL gets no warning: its own host is the domain, and outsideDomain is set just for
// probed services.
QString DavServiceDiscoveryJob::warningText() const
{
    Q_D(const DavServiceDiscoveryJob);
    if (!d->outsideDomain) {
        return QString();
    }
    return parlanced("libossel",
        "The service for %1 is at %2, outside that domain. Make sure it is the right server "
        "before giving it your password: it was not sent there.")
        .subs(d->domain)
        .subs(d->context.url().host())
        .toString();
}

} // namespace Ossel

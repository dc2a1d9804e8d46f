#ifndef OSSEL_DAVSERVICEDISCOVERYJOB_H
#define OSSEL_DAVSERVICEDISCOVERYJOB_H

#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

namespace Ossel {

class DavServiceDiscoveryJobPrivate;
class DavServiceResolver;

/**
 * Finds the CalDAV or CardDAV service of an account from what a user types when setting it up
 * (RFC 6764): an e-mail address ("alice@example.com"), a host name with or without a port
 * ("example.com", "dav.example.com:8443"), or a URL. The context URL it gives is what
 * DavCollectionsFetchJob starts from.
 *
 * For an address or a host it tries, in this order, and takes the first that answers a Depth 0
 * PROPFIND with a multistatus or with a login challenge (401):
 *  1. the targets of the SRV records "_caldavs._tcp.DOMAIN" ("_carddavs" for CardDAV), by
 *     priority and weight, over https: at the path of the TXT record's "path=" where there
 *     is one, else at the target's .well-known address, then at its root;
 *  2. with plain http allowed, the same for "_caldav._tcp.DOMAIN" ("_carddav") over http;
 *  3. https://HOST/.well-known/caldav (or carddav), following its redirects, then https://HOST/;
 *  4. with plain http allowed, the same over http.
 * A host given with a port ("localhost:5232") names the server: the SRV steps are left out,
 * as they are for an IP address. The default resolver answers localhost names without asking
 * DNS (RFC 6761). Names and paths from DNS are checked before any URL is
 * made of them; a record that fails the check is passed over. A lone SRV record with the
 * target "." says the domain offers no such service: unless another SRV name names a target,
 * the job fails with ServiceNotOffered and tries no address of its own (ServiceNotFound when
 * the targets the other name gave did not answer).
 *
 * A URL is taken as the context URL as it is, without a request, plain http included.
 *
 * The context URL carries the user's credentials when its host is the user's domain (the part
 * after the '@', or the host given) or a name below it: the ones set with setCredentials(),
 * else, for an e-mail address, the whole address as the user name (a given URL keeps its own
 * user info first). The probes carry them only when there is a password to send. A service
 * outside the domain (RFC 6764 §8) is accepted with a warning, and neither the probes sent
 * there nor the context URL carry the credentials: the caller adds them once the user agrees.
 *
 * Fails with InvalidServiceAddress when the input is none of the three (nothing is sent),
 * ServiceNotOffered as above, and ServiceNotFound when no step found a service.
 */
class OSSEL_EXPORT DavServiceDiscoveryJob : public DavJobBase
{
    Q_OBJECT
public:
    /** How the context URL was found. */
    enum FoundBy {
        NotFound,
        /** The input was a URL. */
        GivenUrl,
        /** A DNS SRV record named the host and port. */
        ServiceRecord,
        /** The domain's .well-known address answered, after its redirects. */
        WellKnownUri,
        /** The domain's host answered at its root. */
        HostRoot,
    };
    Q_ENUM(FoundBy)

    /** protocol is CalDav or CardDav; RFC 6764 names no way for GroupDAV. */
    DavServiceDiscoveryJob(const QString &address, Protocol protocol, QObject *parent = nullptr);
    ~DavServiceDiscoveryJob() override;

    /** The login for the service; an empty user keeps the default described above. */
    void setCredentials(const QString &user, const QString &password);
    /** With true, plain http is tried after https (SRV "_caldav._tcp" and guessed URLs). */
    void setPlainHttpAllowed(bool allowed);
    bool isPlainHttpAllowed() const;
    /** The port of the guessed URLs (steps 3 and 4); -1, the default, is the scheme's. */
    void setPort(int port);
    int port() const;
    /**
     * Asks this resolver instead of one of the job's own; the job does not take it over, so it
     * must outlive the job. Takes effect when set before the job starts.
     */
    void setResolver(DavServiceResolver *resolver);

    QString address() const;
    Protocol protocol() const;
    /** The domain the service was sought for: the address's domain or the host; lower case. */
    QString domain() const;

    /** The service's context URL with the protocol; a default DavUrl when none was found. */
    DavUrl contextUrl() const;
    FoundBy foundBy() const;
    /** How the service was found, worded for people: the DNS names or the URLs that led to it. */
    QString foundByText() const;
    /** Whether the service lies outside the user's domain, with warningText() saying so. */
    bool isOutsideDomain() const;
    /** The translated warning for a service outside the domain; empty otherwise. */
    QString warningText() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavServiceDiscoveryJob)
};

} // namespace Ossel

#endif

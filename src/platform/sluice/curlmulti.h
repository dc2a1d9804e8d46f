#ifndef OSSEL_SLUICE_CURLMULTI_H
#define OSSEL_SLUICE_CURLMULTI_H

#include <curl/curl.h>

#include <QHash>
#include <QObject>
#include <QTimer>

namespace Sluice {

/** What a transfer driven by the multi handle hears back when libcurl is done with it. */
class CurlTransfer
{
public:
    virtual ~CurlTransfer() = default;
    /** The easy handle finished with this code; called outside every libcurl callback. */
    virtual void transferDone(CURLcode code) = 0;
};

/**
 * The libcurl multi handle of one thread, driven by that thread's event loop: a socket
 * notifier per socket libcurl watches and one timer, as curl_multi_socket_action() asks. Its
 * connection cache is shared by every request of the thread, with a per-host limit.
 */
class CurlMulti : public QObject
{
public:
    /** The multi handle of the calling thread, made on first use. */
    static CurlMulti *forThisThread();

    ~CurlMulti() override;

    /** Starts a transfer; the easy handle's CURLOPT_PRIVATE must point at its CurlTransfer. */
    void add(CURL *easy);
    /** Stops a transfer without telling it; safe whether or not it had finished. */
    void remove(CURL *easy);

private:
    struct Watch;

    CurlMulti();
    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *watch);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);
    void act(curl_socket_t socket);
    void reportDone();

    CURLM *multi = nullptr;
    QTimer timer;
    QHash<curl_socket_t, Watch *> watches;
};

} // namespace Sluice

#endif

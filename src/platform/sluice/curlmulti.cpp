#include "curlmulti.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadStorage>

#include <mutex>

namespace Sluice {

namespace {

// Six connections per host, as browsers and Qt use: enough to overlap a sync's requests, few
// enough that one client never floods a small server.
constexpr long connectionsPerHost = 6;
constexpr long cachedConnections = 32;

QThreadStorage<CurlMulti *> &multis()
{
    static QThreadStorage<CurlMulti *> storage;
    return storage;
}

// The main thread's handle goes with the application object, while the event dispatcher its
// notifiers rely on still exists; other threads' handles go when their thread ends.
void dropMainThreadMulti()
{
    if (multis().hasLocalData()) {
        multis().setLocalData(nullptr);
    }
}

} // namespace

struct CurlMulti::Watch
{
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

CurlMulti *CurlMulti::forThisThread()
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!multis().hasLocalData()) {
        multis().setLocalData(new CurlMulti);
        if (QCoreApplication::instance()
            && QCoreApplication::instance()->thread() == QThread::currentThread()) {
            qAddPostRoutine(dropMainThreadMulti);
        }
    }
    return multis().localData();
}

CurlMulti::CurlMulti()
{
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connectionsPerHost);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, cachedConnections);
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT); });
}

CurlMulti::~CurlMulti()
{
    timer.stop();
    curl_multi_cleanup(multi);
    qDeleteAll(watches);
}

void CurlMulti::add(CURL *easy)
{
    // libcurl asks for a timer of 0 ms in return, and the transfer begins from the event loop.
    curl_multi_add_handle(multi, easy);
}

void CurlMulti::remove(CURL *easy)
{
    curl_multi_remove_handle(multi, easy);
}

int CurlMulti::onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
{
    auto *owner = static_cast<CurlMulti *>(self);
    Watch *watch = owner->watches.value(socket);
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            owner->watches.remove(socket);
            // This runs inside a notifier's own signal, so the notifiers go later; disabled at
            // once, they never see the next socket that takes the same number.
            for (QSocketNotifier *notifier : {watch->read.release(), watch->write.release()}) {
                if (notifier) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                }
            }
            delete watch;
        }
        return 0;
    }
    if (!watch) {
        watch = new Watch;
        owner->watches.insert(socket, watch);
    }
    const auto follow = [owner, socket](std::unique_ptr<QSocketNotifier> &notifier,
                            QSocketNotifier::Type type, bool wanted) {
        if (!notifier && wanted) {
            notifier = std::make_unique<QSocketNotifier>(qintptr(socket), type);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, owner,
                [owner, socket] { owner->act(socket); });
        }
        if (notifier) {
            notifier->setEnabled(wanted);
        }
    };
    follow(watch->read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    follow(watch->write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
}

int CurlMulti::onTimer(CURLM *, long timeoutMs, void *self)
{
    auto *owner = static_cast<CurlMulti *>(self);
    if (timeoutMs < 0) {
        owner->timer.stop();
    } else {
        owner->timer.start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    }
    return 0;
}

void CurlMulti::act(curl_socket_t socket)
{
    int running = 0;
    // No event mask: libcurl then looks at both directions itself, and so reads an early answer
    // (a 401 sent before the request body was taken) before it writes into a closed socket.
    curl_multi_socket_action(multi, socket, 0, &running);
    reportDone();
}

void CurlMulti::reportDone()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL *easy = message->easy_handle;
        const CURLcode code = message->data.result;
        char *pointer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &pointer);
        // The transfer removes its handle, which also drops the message just read.
        if (auto *transfer = reinterpret_cast<CurlTransfer *>(pointer)) {
            transfer->transferDone(code);
        } else {
            remove(easy);
        }
    }
}

} // namespace Sluice

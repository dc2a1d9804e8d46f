// The measuring client: runs one scenario of the job benchmarks against bench_responder, in a
// process of its own so that its peak memory is its own, and prints one JSON object.
//
// Usage: bench_client SCENARIO N BATCH DATA_PORT CONTROL_PORT RUNS [N2 DATA_PORT2 CONTROL_PORT2]
// With a second size and its responder, the client measures growth instead: runs of both sizes
// taken in turn, each pair side by side, so that a change in the machine's speed between them is
// as small as it can be.

#include "benchdata.h"

#include "davcollectionsfetchjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davxml.h"
#include "etagcache.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QXmlStreamReader>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Under callgrind, each measured piece becomes a profile part of its own, named after it.
#define OSSEL_BENCH_PART(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define OSSEL_BENCH_PART(name)
#endif

namespace {

int controlPort = 0;

// The responder's control port, over a plain socket so that Qt's connection counts stay clean.
QByteArray control(const char *path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(controlPort));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        qFatal("bench_client: no control port");
    }
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        qFatal("bench_client: control request not sent");
    }
    QByteArray answer;
    char buffer[256 * 1024];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, int(got));
    }
    ::close(fd);
    const int headEnd = answer.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : answer.mid(headEnd + 4);
}

QJsonObject stats()
{
    return QJsonDocument::fromJson(control("/stats")).object();
}

double seconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpu()
{
    return seconds(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpu()
{
    return seconds(CLOCK_THREAD_CPUTIME_ID);
}

double wall()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// kB figures from /proc/self/status.
long statusField(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == name) {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

long rssKb()
{
    return statusField("VmRSS:");
}

long peakRssKb()
{
    return statusField("VmHWM:");
}

bool peakResettable = true;

// Writing 5 to clear_refs starts the peak RSS afresh (Linux 4.0 and later).
void resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) {
        peakResettable = false;
    }
}

// Bytes the allocator has handed out and not got back: what the process really holds.
long long heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return (long long)info.uordblks + (long long)info.hblkhd;
}

// Lets deferred deletions of finished jobs and replies happen.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// glibc defers merging small freed blocks until the next large allocation asks for it. A job
// makes such allocations after freeing a tree, and so pays for that merging in its own time;
// a measured piece ends with the merging done, so that every piece pays for its own frees.
void settleAllocator()
{
    free(malloc(64 * 1024));
}

struct Run
{
    double wallS = 0;
    double cpuS = 0;
    double mainCpuS = 0;
    long rssBeforeKb = 0;
    long peakKb = 0;
    long rssAfterKb = 0;
    long long heapBefore = 0;
    long long heapAtResult = 0;
    long long heapAfter = 0;
    long long items = 0;
    QJsonObject server;
    double serverCpuS = 0;
    double systemCpuS = 0;
    long minorFaults = 0;
};

QJsonObject toJson(const Run &r)
{
    return QJsonObject {{QStringLiteral("wallS"), r.wallS}, {QStringLiteral("cpuS"), r.cpuS},
        {QStringLiteral("mainCpuS"), r.mainCpuS},
        {QStringLiteral("rssBeforeKb"), double(r.rssBeforeKb)},
        {QStringLiteral("peakKb"), double(r.peakKb)},
        {QStringLiteral("rssAfterKb"), double(r.rssAfterKb)},
        {QStringLiteral("heapBefore"), double(r.heapBefore)},
        {QStringLiteral("heapAtResult"), double(r.heapAtResult)},
        {QStringLiteral("heapAfter"), double(r.heapAfter)},
        {QStringLiteral("items"), double(r.items)},
        {QStringLiteral("requests"), r.server.value(QStringLiteral("requestsSinceMark"))},
        {QStringLiteral("connectionsOpened"),
            r.server.value(QStringLiteral("connectionsSinceMark"))},
        {QStringLiteral("connectionsUsed"),
            r.server.value(QStringLiteral("connectionsUsedSinceMark"))},
        {QStringLiteral("maxOpen"), r.server.value(QStringLiteral("maxOpenSinceMark"))},
        {QStringLiteral("serverCpuS"), r.serverCpuS}, {QStringLiteral("systemCpuS"), r.systemCpuS},
        {QStringLiteral("minorFaults"), double(r.minorFaults)}};
}

struct Scenario
{
    QString name;
    int n = 0;
    int batch = 0;
    int controlPort = 0;
    QUrl base;
    QUrl collectionUrl;
    std::shared_ptr<Ossel::EtagCache> cache;
    QStringList itemUrls;
    QString failure;
};

QString remoteId(const Scenario &s, const char *path, int i, const char *suffix)
{
    return s.base.toString() + QLatin1String(path) + QString::fromStdString(OsselBench::uid(i))
        + QLatin1String(suffix);
}

void prepare(Scenario *s)
{
    const bool caldav = s->name != QLatin1String("list-carddav");
    const char *path = caldav ? OsselBench::calendarPath : OsselBench::addressBookPath;
    const char *suffix = caldav ? ".ics" : ".vcf";
    s->collectionUrl = s->base;
    s->collectionUrl.setPath(QLatin1String(path));
    if (s->name.startsWith(QLatin1String("list-"))) {
        s->cache = std::make_shared<Ossel::EtagCache>();
        for (int i = 0; i < s->n; ++i) {
            const std::string etag = OsselBench::changedSinceCached(i)
                ? "\"stale-" + std::to_string(i) + "\""
                : OsselBench::etag(i);
            s->cache->setEtag(remoteId(*s, path, i, suffix), QString::fromStdString(etag));
        }
    } else if (s->name == QLatin1String("multiget-caldav")) {
        s->itemUrls.reserve(s->n);
        for (int i = 0; i < s->n; ++i) {
            s->itemUrls.append(remoteId(*s, path, i, suffix));
        }
    } else if (s->name == QLatin1String("collections-caldav")) {
        s->collectionUrl.setPath(QLatin1String(OsselBench::principalPath));
    }
}

// One run of the scenario's jobs; their outcome is checked, as a fast wrong answer is no result.
Run runOnce(Scenario *s)
{
    Run r;
    controlPort = s->controlPort;
    settle();
    malloc_trim(0);
    control("/mark");
    OSSEL_BENCH_PART("before");
    const double serverCpuBefore = stats().value(QStringLiteral("cpuSeconds")).toDouble();
    r.heapBefore = heapInUse();
    r.rssBeforeKb = rssKb();
    resetPeak();

    QEventLoop loop;
    int pending = 0;
    std::vector<QPointer<QObject>> jobs;
    double wallEnd = 0;
    double cpuEnd = 0;
    double mainEnd = 0;
    auto finished = [&] {
        if (--pending == 0) {
            settleAllocator();
            // The clocks stop at the last result: counting the heap walks the allocator's lists
            // and is the benchmark's own work.
            wallEnd = wall();
            cpuEnd = processCpu();
            mainEnd = threadCpu();
            r.heapAtResult = heapInUse();
            loop.quit();
        }
    };
    rusage usage0 {};
    getrusage(RUSAGE_SELF, &usage0);
    const double wall0 = wall();
    const double cpu0 = processCpu();
    const double main0 = threadCpu();
    const Ossel::Protocol protocol
        = s->name == QLatin1String("list-carddav") ? Ossel::CardDav : Ossel::CalDav;
    const Ossel::DavUrl collection(s->collectionUrl, protocol);
    if (s->name.startsWith(QLatin1String("list-"))) {
        auto *job = new Ossel::DavItemsListJob(collection, s->cache);
        QObject::connect(job, &Errand::result, [&, job] {
            const int expectedListed = s->n - s->n / 100;
            if (job->error() || job->items().size() != expectedListed
                || job->changedItems().size() != s->n / 10
                || job->deletedItems().size() != s->n / 100) {
                s->failure
                    = QStringLiteral("listing: error %1 (%2), %3 listed, %4 changed, %5 gone")
                          .arg(job->error())
                          .arg(job->errorText())
                          .arg(job->items().size())
                          .arg(job->changedItems().size())
                          .arg(job->deletedItems().size());
            }
            r.items = job->items().size();
            finished();
        });
        jobs.emplace_back(job);
    } else if (s->name == QLatin1String("multiget-caldav")) {
        for (int first = 0; first < s->n; first += s->batch) {
            auto *job = new Ossel::DavItemsFetchJob(collection, s->itemUrls.mid(first, s->batch));
            const int expected = std::min(s->batch, s->n - first);
            QObject::connect(job, &Errand::result, [&, job, expected] {
                const Ossel::DavItem::List items = job->items();
                bool sizes = true;
                for (const Ossel::DavItem &item : items) {
                    sizes = sizes && item.data().size() == OsselBench::payloadSize;
                }
                if (job->error() || items.size() != expected || !sizes) {
                    s->failure = QStringLiteral("multiget: error %1 (%2), %3 of %4 items")
                                     .arg(job->error())
                                     .arg(job->errorText())
                                     .arg(items.size())
                                     .arg(expected);
                }
                r.items += items.size();
                finished();
            });
            jobs.emplace_back(job);
        }
    } else {
        auto *job = new Ossel::DavCollectionsFetchJob(collection);
        QObject::connect(job, &Errand::result, [&, job] {
            if (job->error() || job->collections().size() != OsselBench::collectionCount) {
                s->failure = QStringLiteral("collections: error %1 (%2), %3 collections")
                                 .arg(job->error())
                                 .arg(job->errorText())
                                 .arg(job->collections().size());
            }
            r.items = job->collections().size();
            finished();
        });
        jobs.emplace_back(job);
    }
    pending = int(jobs.size());
    for (const QPointer<QObject> &job : jobs) {
        static_cast<Errand *>(job.data())->start();
    }
    loop.exec();
    OSSEL_BENCH_PART("jobs");
    r.wallS = wallEnd - wall0;
    r.cpuS = cpuEnd - cpu0;
    r.mainCpuS = mainEnd - main0;
    r.peakKb = peakRssKb();
    rusage usage1 {};
    getrusage(RUSAGE_SELF, &usage1);
    r.systemCpuS = double(usage1.ru_stime.tv_sec - usage0.ru_stime.tv_sec)
        + double(usage1.ru_stime.tv_usec - usage0.ru_stime.tv_usec) / 1e6;
    r.minorFaults = usage1.ru_minflt - usage0.ru_minflt;

    settle();
    for (const QPointer<QObject> &job : jobs) {
        if (job) {
            s->failure = QStringLiteral("a finished job was not deleted");
        }
    }
    r.heapAfter = heapInUse();
    malloc_trim(0);
    r.rssAfterKb = rssKb();
    r.server = stats();
    r.serverCpuS = r.server.value(QStringLiteral("cpuSeconds")).toDouble() - serverCpuBefore;
    return r;
}

// CPU seconds of the calling thread for one call of work, which like each job run starts with
// the allocator's free memory given back, so that both pay for fresh pages alike.
double timed(const char *name, const std::function<void()> &work)
{
    malloc_trim(0);
    OSSEL_BENCH_PART("before");
    const double t0 = threadCpu();
    work();
    settleAllocator();
    const double t = threadCpu() - t0;
    OSSEL_BENCH_PART(name);
    return t;
}

QJsonArray toJson(const std::vector<double> &values)
{
    QJsonArray array;
    for (const double v : values) {
        array.append(v);
    }
    return array;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 7) {
        std::fprintf(stderr,
            "usage: %s SCENARIO N BATCH DATA_PORT CONTROL_PORT RUNS [N2 DATA_PORT2 "
            "CONTROL_PORT2]\n",
            argv[0]);
        return 2;
    }
    const auto scenario = [&](int n, int dataPort, int control) {
        Scenario s;
        s.name = QString::fromLocal8Bit(argv[1]);
        s.n = n;
        s.batch = std::atoi(argv[3]);
        s.controlPort = control;
        s.base.setScheme(QStringLiteral("http"));
        s.base.setHost(QStringLiteral("127.0.0.1"));
        s.base.setPort(dataPort);
        return s;
    };
    Scenario s = scenario(std::atoi(argv[2]), std::atoi(argv[4]), std::atoi(argv[5]));
    controlPort = s.controlPort;
    const int runs = std::max(1, std::atoi(argv[6]));
    if (argc >= 10) {
        Scenario large = scenario(std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9]));
        prepare(&s);
        prepare(&large);
        runOnce(&s);
        runOnce(&large);
        QJsonArray small, big, pairs;
        for (int i = 0; i < runs && s.failure.isEmpty() && large.failure.isEmpty(); ++i) {
            const double a = runOnce(&s).cpuS;
            const double b = runOnce(&large).cpuS;
            small.append(a);
            big.append(b);
            pairs.append(b / a);
        }
        const QString failure = s.failure.isEmpty() ? large.failure : s.failure;
        const QJsonObject out {{QStringLiteral("scenario"), s.name}, {QStringLiteral("n"), s.n},
            {QStringLiteral("largeN"), large.n}, {QStringLiteral("failure"), failure},
            {QStringLiteral("smallCpuS"), small}, {QStringLiteral("largeCpuS"), big},
            {QStringLiteral("growthPerPair"), pairs}};
        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputs("\n", stdout);
        return failure.isEmpty() ? 0 : 1;
    }

    const long rssStartKb = rssKb();
    prepare(&s);
    const long long heapPrepared = heapInUse();

    // A cold run first: it opens the connections that the measured runs then reuse.
    const Run cold = runOnce(&s);
    std::vector<Run> measured;

    // The floors, over the very bytes the responder sent.
    QList<QByteArray> bodies;
    const int bodyCount = stats().value(QStringLiteral("bodies")).toInt();
    long long bodyBytes = 0;
    int largest = 0;
    for (int i = 0; i < bodyCount; ++i) {
        bodies.append(control(QStringLiteral("/body/%1").arg(i).toLatin1().constData()));
        bodyBytes += bodies.last().size();
        if (bodies.last().size() > bodies.at(largest).size()) {
            largest = i;
        }
    }
    // The collections scenario answers two requests; the floors cover both.
    // Each measured run of the jobs is followed by the floors, so that both see the same load
    // of the machine.
    std::vector<double> streamReader, safeParse, qtDom;
    for (int i = 0; i < runs && s.failure.isEmpty(); ++i) {
        measured.push_back(runOnce(&s));
        streamReader.push_back(timed("floor QXmlStreamReader", [&] {
            for (const QByteArray &body : qAsConst(bodies)) {
                QXmlStreamReader reader(body);
                reader.setNamespaceProcessing(true);
                while (!reader.atEnd()) {
                    reader.readNext();
                }
                if (reader.hasError()) {
                    qFatal("bench_client: a body is not well-formed");
                }
            }
        }));
        safeParse.push_back(timed("floor parseDavDocument", [&] {
            for (const QByteArray &body : qAsConst(bodies)) {
                if (Ossel::parseDavDocument(body).isNull()) {
                    qFatal("bench_client: the safe parse refused a body");
                }
            }
        }));
        qtDom.push_back(timed("floor QDomDocument", [&] {
            for (const QByteArray &body : qAsConst(bodies)) {
                QDomDocument document;
                if (!document.setContent(body, true)) {
                    qFatal("bench_client: QtXml refused a body");
                }
            }
        }));
    }

    // Memory of one DOM: what the largest answer's tree holds, and the peak while building it.
    QJsonObject memory;
    {
        const QByteArray &body = bodies.at(largest);
        settle();
        malloc_trim(0);
        const long long heap0 = heapInUse();
        const long rss0 = rssKb();
        resetPeak();
        QDomDocument document = Ossel::parseDavDocument(body);
        const long peak = peakRssKb();
        const long long heapDom = heapInUse() - heap0;
        document = QDomDocument();
        memory.insert(QStringLiteral("largestBodyBytes"), double(body.size()));
        memory.insert(QStringLiteral("bodiesBytes"), double(bodyBytes));
        memory.insert(QStringLiteral("largestDomHeapBytes"), double(heapDom));
        memory.insert(QStringLiteral("largestDomParsePeakKb"), double(peak - rss0));
    }

    QJsonArray measuredJson;
    for (const Run &r : measured) {
        measuredJson.append(toJson(r));
    }
    const QJsonObject end = stats();
    const QJsonObject out {{QStringLiteral("scenario"), s.name}, {QStringLiteral("n"), s.n},
        {QStringLiteral("batch"), s.batch}, {QStringLiteral("runs"), int(measured.size())},
        {QStringLiteral("failure"), s.failure}, {QStringLiteral("peakResettable"), peakResettable},
        {QStringLiteral("rssStartKb"), double(rssStartKb)},
        {QStringLiteral("heapPrepared"), double(heapPrepared)},
        {QStringLiteral("cold"), toJson(cold)}, {QStringLiteral("measured"), measuredJson},
        {QStringLiteral("floors"),
            QJsonObject {{QStringLiteral("streamReaderS"), toJson(streamReader)},
                {QStringLiteral("safeParseS"), toJson(safeParse)},
                {QStringLiteral("qtDomS"), toJson(qtDom)}}},
        {QStringLiteral("memory"), memory}, {QStringLiteral("server"), end}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    return s.failure.isEmpty() ? 0 : 1;
}

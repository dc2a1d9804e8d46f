// Runs every job benchmark: per scenario and size a fresh responder and a fresh client process,
// then a table of medians and spreads, the ratios to the parse floors and the targets.
//
// Usage: bench_driver [--json FILE] [--runs R] [--large-runs R] [--sizes 1000,10000,100000]
//                     [--only SCENARIO] [--bin DIR]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Turns a list of cases into child processes and their JSON output into figures; no timing is
// taken in this process. For each case the responder must print its ports before the client can be
// given them, and it is stopped once the client has exited. The client's per-run arrays are
// condensed into Spreads and stored as one summary object per case in an array. The targets and
// the memory section are then computed by looking cases up in that array again, so the key names
// written there and read later must agree. Only the growth measurement starts further processes
// after the table.
struct Case
{
    QString scenario;
    int n;
    // Zero for scenarios that do not split their items. It is still part of the key by which a
    // case's result is found later.
    int batch;
    QString label;
};

// Median and extremes of one figure over the runs, in whatever unit the values had. All three stay
// zero when there were no values, which looks the same as a measured zero.
struct Spread
{
    double median = 0;
    double min = 0;
    double max = 0;
};

// Takes its argument by value because it sorts it: callers such as the paired ratios rely on their
// own order, run by run. An even count has no middle element, so the two around the middle are
// averaged: 1, 2, 3, 10 gives indices 1 and 2, hence 2.5.
Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Picks one figure out of each run object, keeping the order of the runs, so that index i of two
// such vectors belongs to the same run. A run without that key contributes 0 rather than being
// left out, which keeps the indices aligned.
std::vector<double> field(const QJsonArray &runs, const QString &name)
{
    std::vector<double> values;
    for (const QJsonValue &run : runs) {
        values.push_back(run.toObject().value(name).toDouble());
    }
    return values;
}

// The counterpart of field() for arrays that hold bare numbers, such as the floors and the growth
// ratios.
std::vector<double> values(const QJsonArray &array)
{
    std::vector<double> out;
    for (const QJsonValue &v : array) {
        out.push_back(v.toDouble());
    }
    return out;
}

// The "median" key written here is the one the targets read back through the median lambda in
// main().
QJsonObject toJson(const Spread &s)
{
    return {{QStringLiteral("median"), s.median}, {QStringLiteral("min"), s.min},
        {QStringLiteral("max"), s.max}};
}

// Takes seconds and prints milliseconds with one decimal: a median of 0.0123 between 0.0119 and
// 0.0150 becomes "12.3 [11.9-15.0]".
QString ms(const Spread &s)
{
    return QStringLiteral("%1 [%2-%3]")
        .arg(s.median * 1000, 0, 'f', 1)
        .arg(s.min * 1000, 0, 'f', 1)
        .arg(s.max * 1000, 0, 'f', 1);
}

// One stream for the whole program, since two QTextStreams on stdout would each buffer and could
// mix up the order of the text. It holds text back until it is flushed, whereas the messages to
// stderr go out directly.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Starts the responder and reads its two ports.
bool startResponder(QProcess *responder, const QString &bin, const Case &c, int *data, int *ctl)
{
    // Only standard error is passed through to the terminal; standard output stays a pipe, because
    // the ports are read from it.
    responder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    responder->start(bin + QStringLiteral("/bench_responder"),
        {c.scenario, QString::number(c.n), QString::number(c.batch)});
    if (!responder->waitForStarted(10000)) {
        return false;
    }
    // Output may arrive in pieces, so this waits until a whole line is there. The two minutes
    // apply to each wait, not to the loop as a whole, and leave the responder time to prepare
    // large item counts. A responder that exits without printing a line ends the wait with false.
    while (!responder->canReadLine()) {
        if (!responder->waitForReadyRead(120000)) {
            return false;
        }
    }
    const QStringList words
        = QString::fromLatin1(responder->readLine()).simplified().split(QLatin1Char(' '));
    // The expected line is the word "ports", the data port and the control port: "ports 40001
    // 40002" gives 40001 in data and 40002 in ctl. On any other line both outputs are left as the
    // caller set them.
    if (words.size() != 3 || words.at(0) != QLatin1String("ports")) {
        return false;
    }
    *data = words.at(1).toInt();
    *ctl = words.at(2).toInt();
    return true;
}

// Runs bench_client with the arguments and returns the JSON it prints, empty when it failed to.
QJsonObject runClient(const QString &bin, const QStringList &arguments, bool *ok)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child inherits the environment, and a proxy configured there could otherwise end up
    // between the client and the responder on the loopback address, and be measured along with
    // them.
    environment.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1"));
    environment.remove(QStringLiteral("http_proxy"));
    client.setProcessEnvironment(environment);
    client.start(bin + QStringLiteral("/bench_client"), arguments);
    // No time limit, as the default of 30 seconds could cut off a large case. Waiting also
    // collects the client's output, so a long JSON object cannot fill the pipe and block it.
    client.waitForFinished(-1);
    *ok = client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    // A client whose scenario failed still prints its object and exits with 1, so a filled object
    // can come back with ok false; its "failure" then says why.
    return QJsonDocument::fromJson(client.readAllStandardOutput()).object();
}

// Ends the responder in steps: first by end of input, and by a kill only if it is still running
// after ten seconds. Calling it for a process that was never started does no harm, as the waits
// then return at once; measureGrowth() counts on that.
void stopResponder(QProcess *responder)
{
    responder->closeWriteChannel(); // its standard input closing ends it
    if (!responder->waitForFinished(10000)) {
        responder->kill();
        responder->waitForFinished(5000);
    }
}

// The growth from 10,000 to 100,000 items, measured by one client against two responders in
// turns, each pair of runs side by side: separate processes minutes apart see the load of this
// shared machine change between them, which can move their ratio by half.
QJsonObject measureGrowth(const QString &bin, const QString &scenario, int runs)
{
    QProcess small;
    QProcess large;
    // Data and control port of the small responder, then the same two of the large one.
    int ports[4] = {};
    // Listings have no batches and this case gets no table row, hence the 0 and the empty label.
    // If the first responder fails, the second is never started, yet both are handed to
    // stopResponder().
    if (!startResponder(&small, bin, {scenario, 10000, 0, QString()}, &ports[0], &ports[1])
        || !startResponder(&large, bin, {scenario, 100000, 0, QString()}, &ports[2], &ports[3])) {
        stopResponder(&small);
        stopResponder(&large);
        return {{QStringLiteral("failure"), QStringLiteral("the responders did not start")}};
    }
    bool ok = false;
    // These nine arguments, three more than an ordinary case passes, are what switches the client
    // to measuring pairs. Its answer then holds growthPerPair instead of the measured runs and
    // floors.
    QJsonObject result = runClient(bin,
        {scenario, QStringLiteral("10000"), QStringLiteral("0"), QString::number(ports[0]),
            QString::number(ports[1]), QString::number(runs), QStringLiteral("100000"),
            QString::number(ports[2]), QString::number(ports[3])},
        &ok);
    stopResponder(&small);
    stopResponder(&large);
    // A reason given by the client itself is kept; the general text is for a client that ended
    // badly without naming one, for example after a crash.
    if (!ok && result.value(QStringLiteral("failure")).toString().isEmpty()) {
        result.insert(QStringLiteral("failure"), QStringLiteral("the client failed"));
    }
    return result;
}

} // namespace

// Works in phases that depend on each other: options, list of cases, one table row per case,
// targets, memory section, JSON file. The growth measurement runs within the targets, so that
// phase also takes time. The exit code is 1 when a case or a growth measurement failed; a missed
// target alone does not change it.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ossel job benchmarks"));
    parser.addHelpOption();
    const QCommandLineOption jsonOption(QStringLiteral("json"),
        QStringLiteral("Write all figures as JSON to FILE."), QStringLiteral("FILE"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
        QStringLiteral("Measured runs per scenario (default 7)."), QStringLiteral("R"),
        QStringLiteral("7"));
    const QCommandLineOption largeRunsOption(QStringLiteral("large-runs"),
        QStringLiteral("Measured runs at 100,000 items (default 5)."), QStringLiteral("R"),
        QStringLiteral("5"));
    const QCommandLineOption sizesOption(QStringLiteral("sizes"),
        QStringLiteral("Item counts, comma-separated (default 1000,10000,100000)."),
        QStringLiteral("LIST"), QStringLiteral("1000,10000,100000"));
    const QCommandLineOption onlyOption(QStringLiteral("only"),
        QStringLiteral("Run only scenarios whose name contains TEXT."), QStringLiteral("TEXT"));
    // The default is the driver's own directory, so both programs are found beside it from any
    // working directory. applicationDirPath() needs the QCoreApplication created above.
    const QCommandLineOption binOption(QStringLiteral("bin"),
        QStringLiteral("Directory of bench_responder and bench_client."), QStringLiteral("DIR"),
        QCoreApplication::applicationDirPath());
    parser.addOptions(
        {jsonOption, runsOption, largeRunsOption, sizesOption, onlyOption, binOption});
    // Prints the message and exits by itself on --help or an unknown option.
    parser.process(app);

    const QString bin = parser.value(binOption);
    // The growth and memory targets look for exactly 10000 and 100000, and are left out when the
    // list lacks them.
    std::vector<int> sizes;
    for (const QString &size : parser.value(sizesOption).split(QLatin1Char(','))) {
        sizes.push_back(size.toInt());
    }
    // With the default sizes this makes 13 cases: 3 CalDAV listings, 3 CardDAV listings, 2 batch
    // sizes times 3 multigets, and the collections.
    std::vector<Case> cases;
    for (const int n : sizes) {
        cases.push_back({QStringLiteral("list-caldav"), n, 0, QStringLiteral("list CalDAV")});
    }
    for (const int n : sizes) {
        cases.push_back({QStringLiteral("list-carddav"), n, 0, QStringLiteral("list CardDAV")});
    }
    for (const int batch : {100, 1000}) {
        for (const int n : sizes) {
            cases.push_back({QStringLiteral("multiget-caldav"), n, batch,
                QStringLiteral("multiget x%1").arg(batch)});
        }
    }
    // The size is fixed because the client checks the answer against collectionCount, which is
    // 200, and not against the N it is given.
    cases.push_back({QStringLiteral("collections-caldav"), 200, 0, QStringLiteral("collections")});

    QJsonArray results;
    // The widths must match those of the rows printed further down, or the columns drift apart; a
    // negative width aligns to the left.
    out() << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9\n")
                 .arg(QStringLiteral("scenario"), -14)
                 .arg(QStringLiteral("N"), 7)
                 .arg(QStringLiteral("runs"), 4)
                 .arg(QStringLiteral("wall ms med [min-max]"), 26)
                 .arg(QStringLiteral("client CPU ms med [min-max]"), 28)
                 .arg(QStringLiteral("peak+ MB"), 8)
                 .arg(QStringLiteral("items/s"), 10)
                 .arg(QStringLiteral("req"), 5)
                 .arg(QStringLiteral("conn cold/warm"), 14)
          << QStringLiteral("   CPU/ QXmlStream  CPU/safe  CPU/QDom\n");
    // Shows the heading before the first case, which may run for a while.
    out().flush();
    int failures = 0;
    for (const Case &c : cases) {
        // Matches part of the scenario name, not the label: "list-" selects both listings. A
        // skipped case leaves no summary, and its targets are then passed over without counting as
        // failures.
        if (parser.isSet(onlyOption) && !c.scenario.contains(parser.value(onlyOption))) {
            continue;
        }
        const int runs = c.n >= 100000 ? parser.value(largeRunsOption).toInt()
                                       : parser.value(runsOption).toInt();
        QProcess responder;
        int dataPort = 0;
        int controlPort = 0;
        if (!startResponder(&responder, bin, c, &dataPort, &controlPort)) {
            std::fprintf(stderr, "bench_driver: the responder did not start\n");
            return 1;
        }
        bool clientOk = false;
        const QJsonObject result = runClient(bin,
            {c.scenario, QString::number(c.n), QString::number(c.batch), QString::number(dataPort),
                QString::number(controlPort), QString::number(runs)},
            &clientOk);
        stopResponder(&responder);
        // Output that is not a JSON object parses to an empty one, so it counts as a failure even
        // if the exit code looks fine.
        if (result.isEmpty() || !clientOk) {
            ++failures;
            std::fprintf(stderr, "bench_driver: %s N=%d failed: %s\n", qPrintable(c.scenario), c.n,
                qPrintable(result.value(QStringLiteral("failure")).toString()));
            // With an object there is still something to report: the row is printed and the JSON
            // file keeps the failure text and the raw answer. Without one there is nothing to
            // summarise.
            if (result.isEmpty()) {
                continue;
            }
        }
        const QJsonArray measured = result.value(QStringLiteral("measured")).toArray();
        const QJsonObject floors = result.value(QStringLiteral("floors")).toObject();
        const Spread wallS = spreadOf(field(measured, QStringLiteral("wallS")));
        const Spread cpuS = spreadOf(field(measured, QStringLiteral("cpuS")));
        const Spread mainCpuS = spreadOf(field(measured, QStringLiteral("mainCpuS")));
        // Differences are taken within each run before the median, because each run starts from
        // its own level and the median of differences is not the difference of medians. A run that
        // starts at 58000 kB and peaks at 90000 adds 32000.
        std::vector<double> peakDelta;
        std::vector<double> kept;
        for (const QJsonValue &run : measured) {
            const QJsonObject r = run.toObject();
            peakDelta.push_back(r.value(QStringLiteral("peakKb")).toDouble()
                - r.value(QStringLiteral("rssBeforeKb")).toDouble());
            // The client reads heapAfter once finished jobs have been deleted, so what remains
            // here outlived the job. Unlike the peak, this is in bytes.
            kept.push_back(r.value(QStringLiteral("heapAfter")).toDouble()
                - r.value(QStringLiteral("heapBefore")).toDouble());
        }
        const Spread peakKb = spreadOf(field(measured, QStringLiteral("peakKb")));
        const Spread peakDeltaKb = spreadOf(peakDelta);
        const Spread keptBytes = spreadOf(kept);
        const Spread items = spreadOf(field(measured, QStringLiteral("items")));
        const Spread requests = spreadOf(field(measured, QStringLiteral("requests")));
        const Spread serverCpu = spreadOf(field(measured, QStringLiteral("serverCpuS")));
        const Spread streamReader
            = spreadOf(values(floors.value(QStringLiteral("streamReaderS")).toArray()));
        const Spread safeParse
            = spreadOf(values(floors.value(QStringLiteral("safeParseS")).toArray()));
        const Spread qtDom = spreadOf(values(floors.value(QStringLiteral("qtDomS")).toArray()));
        // Each run is measured next to its own floors; the median of those pairs' ratios is
        // what load on the machine disturbs least.
        std::vector<double> pairs;
        const std::vector<double> runCpu = field(measured, QStringLiteral("cpuS"));
        const std::vector<double> runSafe
            = values(floors.value(QStringLiteral("safeParseS")).toArray());
        // The client times the floors right after each run, so equal indices belong together. If
        // the machine halves its speed between two runs, 0.8 s against 1.0 s becomes 1.6 s against
        // 2.0 s, and both pairs still give 0.8.
        for (size_t i = 0; i < runCpu.size() && i < runSafe.size(); ++i) {
            pairs.push_back(runCpu[i] / runSafe[i]);
        }
        const Spread pairedRatio = spreadOf(pairs);
        const QJsonObject cold = result.value(QStringLiteral("cold")).toObject();
        const QJsonObject end = result.value(QStringLiteral("server")).toObject();
        // The cold run is kept apart from the measured ones, so these show whether connections are
        // reused.
        std::vector<double> warmOpened = field(measured, QStringLiteral("connectionsOpened"));
        std::vector<double> warmUsed = field(measured, QStringLiteral("connectionsUsed"));
        // Both figures take the worst run: the fewest connections used and the most newly opened.
        // Runs that opened 0, 0 and 1 are reported as 1, where a median would hide the one.
        const double warmUsedMin
            = warmUsed.empty() ? 0 : *std::min_element(warmUsed.begin(), warmUsed.end());
        const double warmConnections
            = warmOpened.empty() ? 0 : *std::max_element(warmOpened.begin(), warmOpened.end());

        // Items per second divides the median count by the median wall time. For a listing the
        // count is what the server still has: 9900 of 10,000, which in 0.05 s makes 198,000 per
        // second. The whole client answer goes in as "raw", from which resultsBytes() later reads
        // the single runs.
        QJsonObject summary {{QStringLiteral("label"), c.label},
            {QStringLiteral("scenario"), c.scenario}, {QStringLiteral("n"), c.n},
            {QStringLiteral("batch"), c.batch}, {QStringLiteral("runs"), int(measured.size())},
            {QStringLiteral("wallS"), toJson(wallS)}, {QStringLiteral("cpuS"), toJson(cpuS)},
            {QStringLiteral("mainThreadCpuS"), toJson(mainCpuS)},
            {QStringLiteral("peakRssKb"), toJson(peakKb)},
            {QStringLiteral("peakRssAboveStartOfRunKb"), toJson(peakDeltaKb)},
            {QStringLiteral("heapKeptAfterJobBytes"), toJson(keptBytes)},
            {QStringLiteral("itemsPerSecond"), items.median / wallS.median},
            {QStringLiteral("requestsPerRun"), toJson(requests)},
            {QStringLiteral("responderCpuS"), toJson(serverCpu)},
            {QStringLiteral("connectionsOpenedColdRun"),
                cold.value(QStringLiteral("connectionsOpened"))},
            {QStringLiteral("connectionsUsedColdRun"),
                cold.value(QStringLiteral("connectionsUsed"))},
            {QStringLiteral("connectionsOpenedWarmRunsMax"), warmConnections},
            {QStringLiteral("connectionsUsedWarmRunsMin"), warmUsedMin},
            {QStringLiteral("connectionsTotal"), end.value(QStringLiteral("connections"))},
            {QStringLiteral("maxConnectionsOpenAtOnce"), end.value(QStringLiteral("maxOpen"))},
            {QStringLiteral("floorQXmlStreamReaderS"), toJson(streamReader)},
            {QStringLiteral("floorSafeParseS"), toJson(safeParse)},
            {QStringLiteral("floorQDomDocumentS"), toJson(qtDom)},
            {QStringLiteral("ratioCpuToQXmlStreamReader"), cpuS.median / streamReader.median},
            {QStringLiteral("ratioCpuToSafeParse"), cpuS.median / safeParse.median},
            {QStringLiteral("ratioCpuToSafeParsePerRun"), toJson(pairedRatio)},
            {QStringLiteral("ratioCpuToQDomDocument"), cpuS.median / qtDom.median},
            {QStringLiteral("memory"), result.value(QStringLiteral("memory"))},
            {QStringLiteral("failure"), result.value(QStringLiteral("failure"))},
            {QStringLiteral("raw"), result}};
        results.append(summary);

        // Of the three ratios at the end, the middle one is the median of the per-run pairs; the
        // outer two divide one median by another. The connection column reads cold run / worst
        // warm run, so "3/0" means three opened at first and none afterwards.
        out() << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                     .arg(c.label, -14)
                     .arg(c.n, 7)
                     .arg(int(measured.size()), 4)
                     .arg(ms(wallS), 26)
                     .arg(ms(cpuS), 28)
                     .arg(peakDeltaKb.median / 1024, 8, 'f', 1)
                     .arg(items.median / wallS.median, 10, 'f', 0)
                     .arg(requests.median, 5, 'f', 0)
                     .arg(QStringLiteral("%1/%2")
                              .arg(cold.value(QStringLiteral("connectionsOpened")).toInt())
                              .arg(warmConnections),
                         14)
              << QStringLiteral("   %1 %2 %3\n")
                     .arg(cpuS.median / streamReader.median, 13, 'f', 2)
                     .arg(pairedRatio.median, 9, 'f', 2)
                     .arg(cpuS.median / qtDom.median, 9, 'f', 2);
        out().flush();
    }

    // The targets, from the figures above.
    auto find = [&](const QString &scenario, int n, int batch) {
        // All three values are needed to tell cases apart, since the two multiget series share
        // scenario and sizes. An empty object means that the case was skipped or gave no answer,
        // and callers test for that.
        for (const QJsonValue &v : qAsConst(results)) {
            const QJsonObject o = v.toObject();
            if (o.value(QStringLiteral("scenario")).toString() == scenario
                && o.value(QStringLiteral("n")).toInt() == n
                && o.value(QStringLiteral("batch")).toInt() == batch) {
                return o;
            }
        }
        return QJsonObject();
    };
    // Works only for keys that hold a Spread. Plain numbers, such as connectionsTotal, have no
    // "median" inside and would come out as 0, so they are read directly.
    auto median = [](const QJsonObject &o, const char *key) {
        return o.value(QLatin1String(key)).toObject().value(QStringLiteral("median")).toDouble();
    };
    // What the results of a run hold: the heap at the result, above the heap before it.
    auto resultsBytes = [](const QJsonObject &o) {
        const QJsonArray runs
            = o.value(QStringLiteral("raw")).toObject().value(QStringLiteral("measured")).toArray();
        std::vector<double> atResult;
        for (const QJsonValue &run : runs) {
            const QJsonObject r = run.toObject();
            atResult.push_back(r.value(QStringLiteral("heapAtResult")).toDouble()
                - r.value(QStringLiteral("heapBefore")).toDouble());
        }
        return spreadOf(atResult).median;
    };
    QJsonArray targets;
    QJsonObject growths;
    // Each pair contains a run at 100,000 items, so the count for large sizes applies.
    const int growthRuns = parser.value(largeRunsOption).toInt();
    // Prints one target and records it for the JSON file. By default the limit is a maximum; with
    // atMost false it is a minimum. A value equal to the limit meets it either way.
    auto target = [&](const QString &what, double value, double limit, bool atMost = true) {
        const bool met = atMost ? value <= limit : value >= limit;
        targets.append(
            QJsonObject {{QStringLiteral("target"), what}, {QStringLiteral("value"), value},
                {QStringLiteral("limit"), limit}, {QStringLiteral("met"), met}});
        out() << QStringLiteral("%1 %2 (limit %3)  %4\n")
                     .arg(what, -62)
                     .arg(value, 10, 'f', 2)
                     .arg(limit, 0, 'f', 2)
                     .arg(met ? QStringLiteral("met") : QStringLiteral("MISSED"));
    };
    out() << "\nTargets\n";
    for (const QString &scenario :
        {QStringLiteral("list-caldav"), QStringLiteral("list-carddav")}) {
        for (const int n : sizes) {
            const QJsonObject o = find(scenario, n, 0);
            if (!o.isEmpty()) {
                // The job's CPU time, with its network work included, may be at most nine tenths
                // of what parseDavDocument() alone needs to build trees from the same bodies.
                target(QStringLiteral("%1 N=%2: client CPU / safe parse").arg(scenario).arg(n),
                    median(o, "ratioCpuToSafeParsePerRun"), 0.9);
            }
        }
        const QJsonObject small = find(scenario, 10000, 0);
        const QJsonObject large = find(scenario, 100000, 0);
        // Starts two more responders and another client, and only if both sizes were part of this
        // session.
        if (!small.isEmpty() && !large.isEmpty()) {
            const QJsonObject growth = measureGrowth(bin, scenario, growthRuns);
            const QString failure = growth.value(QStringLiteral("failure")).toString();
            if (!failure.isEmpty()) {
                ++failures;
                std::fprintf(stderr, "bench_driver: the growth of %s failed: %s\n",
                    qPrintable(scenario), qPrintable(failure));
            } else {
                const Spread pairs
                    = spreadOf(values(growth.value(QStringLiteral("growthPerPair")).toArray()));
                // The ratio of the two separately measured cases is stored for comparison only;
                // the target below uses the pairs.
                growths.insert(scenario,
                    QJsonObject {{QStringLiteral("growthPerPair"), toJson(pairs)},
                        {QStringLiteral("acrossProcesses"),
                            median(large, "cpuS") / median(small, "cpuS")},
                        {QStringLiteral("raw"), growth}});
                // Ten times the items should cost ten times the CPU; 10.5 leaves 5 % above
                // strictly linear growth.
                target(
                    QStringLiteral("%1: CPU growth 10,000 -> 100,000, runs in turn").arg(scenario),
                    pairs.median, 10.5);
            }
        }
        if (!large.isEmpty()) {
            // The answer is read as it arrives: beyond the results, a bounded working set.
            const double allowance = resultsBytes(large) / 1048576.0 + 32;
            // The limit moves with the measured results: if they hold 20 MB, the peak may rise by
            // 52 MB. Both sides count 1048576 bytes to the MB, the peak being in kB and so divided
            // by 1024.
            target(QStringLiteral("%1 N=100000: peak RSS rise, MB (limit: results + 32)")
                       .arg(scenario),
                median(large, "peakRssAboveStartOfRunKb") / 1024, allowance);
            // A fixed bound, independent of the item count, so that anything kept per item would
            // show at this size.
            target(QStringLiteral("%1 N=100000: heap kept after the job, MB").arg(scenario),
                median(large, "heapKeptAfterJobBytes") / 1048576.0, 0.5);
        }
    }
    for (const int batch : {100, 1000}) {
        for (const int n : sizes) {
            const QJsonObject o = find(QStringLiteral("multiget-caldav"), n, batch);
            if (!o.isEmpty()) {
                target(
                    QStringLiteral("multiget x%1 N=%2: client CPU / safe parse").arg(batch).arg(n),
                    median(o, "ratioCpuToSafeParsePerRun"), 0.9);
            }
        }
    }
    for (const int n : sizes) {
        const QJsonObject o = find(QStringLiteral("list-caldav"), n, 0);
        if (!o.isEmpty()) {
            // These two belong together. The first covers all runs, the cold one included, and
            // limits how many connections are opened; the second asks that even the weakest warm
            // run used three. Sending everything over a single connection would meet the first and
            // miss the second.
            target(QStringLiteral("list-caldav N=%1: connections opened in all runs").arg(n),
                o.value(QStringLiteral("connectionsTotal")).toDouble(), 3);
            target(QStringLiteral("list-caldav N=%1: fewest connections a warm run used").arg(n),
                o.value(QStringLiteral("connectionsUsedWarmRunsMin")).toDouble(), 3, false);
        }
    }
    {
        // 10,000 items in batches of 100 make 100 jobs, which the client starts together in each
        // run. The limit of 6 counts the connections of all runs, not of one.
        const QJsonObject o = find(QStringLiteral("multiget-caldav"), 10000, 100);
        if (!o.isEmpty()) {
            target(QStringLiteral("100 multiget jobs at once: connections opened in all"),
                o.value(QStringLiteral("connectionsTotal")).toDouble(), 6);
        }
    }

    out() << "\nMemory of the listings (MB; heap figures are bytes the allocator handed out)\n";
    for (const QJsonValue &v : qAsConst(results)) {
        const QJsonObject o = v.toObject();
        if (!o.value(QStringLiteral("scenario")).toString().startsWith(QLatin1String("list-"))) {
            continue;
        }
        const QJsonObject memory = o.value(QStringLiteral("memory")).toObject();
        const double mb = 1048576.0;
        const double peak = median(o, "peakRssAboveStartOfRunKb") / 1024;
        // Hides the array of the same name within the loop body; the loop itself still walks the
        // outer one.
        const double results = resultsBytes(o) / mb;
        // Splits the peak into what the caller receives and what the job needed on top: a rise of
        // 52 MB with 20 MB of results leaves 32 MB. The DOM figures come from parsing the largest
        // body once, after the measured runs.
        out() << QStringLiteral(
            "%1 N=%2: peak RSS rise %3 = results %4 + the rest %5; bodies %6, largest %7 (its "
            "DOM would hold %8, peak RSS rise parsing it whole %9); kept after the job %10\n")
                     .arg(o.value(QStringLiteral("label")).toString())
                     .arg(o.value(QStringLiteral("n")).toInt())
                     .arg(peak, 0, 'f', 1)
                     .arg(results, 0, 'f', 1)
                     .arg(peak - results, 0, 'f', 1)
                     .arg(memory.value(QStringLiteral("bodiesBytes")).toDouble() / mb, 0, 'f', 1)
                     .arg(memory.value(QStringLiteral("largestBodyBytes")).toDouble() / mb, 0, 'f',
                         1)
                     .arg(memory.value(QStringLiteral("largestDomHeapBytes")).toDouble() / mb, 0,
                         'f', 1)
                     .arg(memory.value(QStringLiteral("largestDomParsePeakKb")).toDouble() / 1024,
                         0, 'f', 1)
                     .arg(median(o, "heapKeptAfterJobBytes") / mb, 0, 'f', 2);
    }
    out().flush();

    if (parser.isSet(jsonOption)) {
        QFile file(parser.value(jsonOption));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(
                stderr, "bench_driver: cannot write %s\n", qPrintable(parser.value(jsonOption)));
            return 1;
        }
        // The growth object has an entry only for scenarios whose paired measurement succeeded;
        // the targets appear in the order in which they were printed.
        file.write(QJsonDocument(
            QJsonObject {{QStringLiteral("results"), results}, {QStringLiteral("growth"), growths},
                {QStringLiteral("targets"), targets}})
                       .toJson());
        out() << "\nAll figures: " << parser.value(jsonOption) << "\n";
    }
    return failures ? 1 : 0;
}

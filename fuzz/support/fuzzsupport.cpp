#include "fuzzsupport.h"

#include "errand.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>

namespace OsselFuzz {

namespace {

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(message));
        std::abort();
    }
}

Sluice::CannedAnswer answerFrom(const QByteArray &chunk)
{
    Sluice::CannedAnswer answer;
    if (!chunk.startsWith("HTTP/")) {
        answer.status = 207;
        answer.headers.append(
            qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8")));
        answer.body = chunk;
        return answer;
    }
    int lineEnd = chunk.indexOf('\n');
    if (lineEnd < 0) {
        lineEnd = chunk.size();
    }
    const QList<QByteArray> statusLine = chunk.left(lineEnd).trimmed().split(' ');
    answer.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    int pos = lineEnd + 1;
    while (pos < chunk.size()) {
        int end = chunk.indexOf('\n', pos);
        if (end < 0) {
            end = chunk.size();
        }
        const QByteArray line = chunk.mid(pos, end - pos);
        pos = end + 1;
        if (line.trimmed().isEmpty()) {
            break;
        }
        const int colon = line.indexOf(':');
        if (colon > 0) {
            answer.headers.append(
                qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
    }
    answer.body = pos < chunk.size() ? chunk.mid(pos) : QByteArray();
    return answer;
}

} // namespace

void ensureApplication()
{
    if (QCoreApplication::instance()) {
        return;
    }
    static int argc = 1;
    static char name[] = "ossel-fuzz";
    static char *argv[] = {name, nullptr};
    qInstallMessageHandler(quietHandler);
    static QCoreApplication application(argc, argv);
}

QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
}

QVector<Sluice::CannedAnswer> answersFrom(const QByteArray &input)
{
    static const QByteArray separator("\n--next--\n");
    QVector<Sluice::CannedAnswer> answers;
    int start = 0;
    while (true) {
        const int next = input.indexOf(separator, start);
        if (next < 0) {
            answers.append(answerFrom(input.mid(start)));
            return answers;
        }
        answers.append(answerFrom(input.mid(start, next - start)));
        start = next + separator.size();
    }
}

CannedServer::CannedServer(QVector<Sluice::CannedAnswer> given)
    : answers(std::move(given))
{
    Sluice::setCannedResponder([this](const Sluice::CannedRequest &) {
        const int index = qMin(requests, answers.size() - 1);
        ++requests;
        return index < 0 ? Sluice::CannedAnswer() : answers.at(index);
    });
}

CannedServer::~CannedServer()
{
    Sluice::setCannedResponder({});
}

void runJob(Errand *job)
{
    QEventLoop loop;
    QObject::connect(job, &Errand::result, &loop, &QEventLoop::quit);
    job->start();
    if (!job->isFinished()) {
        loop.exec();
    }
    // What finished was handed to deleteLater; the fuzzer's leak check wants it gone now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void fail(const char *what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

} // namespace OsselFuzz

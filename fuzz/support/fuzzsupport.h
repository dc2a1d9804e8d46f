#ifndef OSSEL_FUZZSUPPORT_H
#define OSSEL_FUZZSUPPORT_H

#include "cannedreply.h"

#include <QByteArray>
#include <QVector>

#include <cstddef>
#include <cstdint>

class Errand;

namespace OsselFuzz {

/** The application object the jobs need, created once; library log output is silenced. */
void ensureApplication();

/** The fuzzer's bytes as a byte array, without copying. */
QByteArray bytesOf(const uint8_t *data, size_t size);

/**
 * The answers a fuzz input stands for. Answers are separated by a line "--next--". An answer
 * that begins with "HTTP/" is a raw HTTP answer: status line, header lines, an empty line,
 * then the body. Any other answer is a 207 body of type application/xml.
 */
QVector<Sluice::CannedAnswer> answersFrom(const QByteArray &input);

/**
 * Answers the requests made while it lives with the given answers in turn, repeating the last
 * one; counts the requests.
 */
class CannedServer
{
public:
    explicit CannedServer(QVector<Sluice::CannedAnswer> answers);
    ~CannedServer();
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;

    int requestCount() const { return requests; }

private:
    QVector<Sluice::CannedAnswer> answers;
    int requests = 0;
};

/**
 * Starts the job and runs the event loop until it has emitted its result, then disposes of
 * what finished. A job that never finishes keeps the loop running: the fuzzer's timeout
 * reports it.
 */
void runJob(Errand *job);

/** Aborts with the message: a broken expectation is a finding. */
[[noreturn]] void fail(const char *what);

} // namespace OsselFuzz

#endif

#ifndef OSSEL_TESTS_TOOLRUNNER_H
#define OSSEL_TESTS_TOOLRUNNER_H

#include <QByteArray>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

namespace TestSupport {

/** What one run of the ossel tool gave. */
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/**
 * Runs the tool to its end. The scripted server lives in the test's thread, so the run waits
 * in an event loop that keeps it serving; a run that does not end in 30 s is killed and
 * reports exit code -1.
 */
inline Run runTool(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    QEventLoop loop;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
        &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    process.start(QStringLiteral(OSSEL_TOOL_PATH), arguments);
    loop.exec();
    Run result;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace TestSupport

#endif

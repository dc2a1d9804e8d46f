#ifndef OSSEL_TESTS_TOOLRUNNER_H
#define OSSEL_TESTS_TOOLRUNNER_H

#include <QByteArray>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <pty.h>
#include <unistd.h>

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

/** A QProcess whose standard error is the slave side of a pseudo-terminal. */
class TerminalProcess : public QProcess
{
public:
    explicit TerminalProcess(int slave)
        : slave(slave)
    { }

protected:
    void setupChildProcess() override { ::dup2(slave, STDERR_FILENO); }

private:
    int slave;
};

/**
 * Runs the tool like runTool, with its standard error on a terminal: Run::err holds what the
 * terminal showed (line ends as the terminal writes them, "\r\n").
 */
inline Run runToolOnTerminal(const QStringList &arguments, const QProcessEnvironment &environment)
{
    Run result;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return result;
    }
    QByteArray shown;
    auto drain = [&shown, master] {
        char buffer[4096];
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count > 0) {
            shown.append(buffer, int(count));
        }
    };
    {
        TerminalProcess process(slave);
        process.setProcessEnvironment(environment);
        // The terminal is read while the tool runs, so a full terminal never stalls it.
        QSocketNotifier notifier(master, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, drain);
        QEventLoop loop;
        QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            &loop, &QEventLoop::quit);
        QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        process.start(QStringLiteral(OSSEL_TOOL_PATH), arguments);
        loop.exec();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            result.exitCode = process.exitCode();
        }
        result.out = process.readAllStandardOutput();
        ::close(slave);
        notifier.setEnabled(false);
        // What the tool wrote last is still in the terminal; a closed slave ends the reads.
        for (;;) {
            const int before = shown.size();
            drain();
            if (shown.size() == before) {
                break;
            }
        }
    }
    ::close(master);
    result.err = shown;
    return result;
}

} // namespace TestSupport

#endif

#ifndef OSSEL_TOOL_COMMANDS_H
#define OSSEL_TOOL_COMMANDS_H

#include <QString>
#include <QStringList>
#include <QVector>

/** What the tool's exit status means; `ossel --help` lists them. */
enum ExitCode {
    ExitSuccess = 0,
    ExitFailure = 1,
    ExitUsage = 2,
    ExitConflict = 3,
};

struct Command
{
    QString name;
    QString synopsis;
    QString summary;
    // The arguments after the command name.
    int (*run)(const QString &name, const QStringList &arguments);
};

const QVector<Command> &commands();

#endif

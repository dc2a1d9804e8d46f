#ifndef OSSEL_TOOL_SYNC_H
#define OSSEL_TOOL_SYNC_H

#include <QString>
#include <QStringList>

/** `ossel sync COLLECTION DIR`: two-way synchronization of one collection with a folder. */
int syncCommand(const QString &name, const QStringList &arguments);

#endif

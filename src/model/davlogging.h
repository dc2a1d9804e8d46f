#ifndef OSSEL_DAVLOGGING_H
#define OSSEL_DAVLOGGING_H

#include <QLoggingCategory>

// The library's one logging category; info and above show unless logging rules say otherwise.
Q_DECLARE_LOGGING_CATEGORY(OSSEL_LOG)

#endif

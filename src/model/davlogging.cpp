/*
 * Defines the category under "plinth.dav", the name that logging rules match.
 */
#include "davlogging.h"

Q_LOGGING_CATEGORY(OSSEL_LOG, "plinth.dav", QtInfoMsg)

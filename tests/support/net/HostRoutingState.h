/** @brief What `ip` shows of a host's routes and rules, for comparing a host before and after. */
#pragma once

#include <QString>

/// The routes of every table in both families, with every attribute `ip -d` shows, and the
/// routing rules of both families, as `ip` prints them, each under its command. A route's time
/// left to expire, which counts down while a test looks, reads "expires". Of `namespaceName`
/// when one is given, otherwise of the calling thread's network namespace.
QString hostRoutingState(const QString& namespaceName = QString());
